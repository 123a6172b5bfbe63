#pragma once
// Linux stand-in for the system's privacy control: authorisation codes,
// access requests and the program's own entitlements, all read from
// settings.json in the data directory.
//
//   "calendarAuthorization": "notDetermined" | "restricted" | "denied" |
//                            "authorized" | "writeOnly" | a code number
//   "contactsAuthorization": the same words, "limited" in place of "writeOnly"
//   "calendarAccessAnswer", "contactsAccessAnswer": "grant" or "deny" (the
//       default: nobody is there to consent), used while not yet determined
//   "calendarAccessError", "contactsAccessError": when set, the access
//       request fails with this description
//   "entitlements": {key: boolean}; a key that is absent counts as true,
//       as the program is shipped signed with both entitlements

#include <functional>
#include <optional>
#include <string>

namespace orvane::systemdata {

enum class PrivacyEntity { calendar, contacts };

// The platform's authorisation code: 0 not determined, 1 restricted,
// 2 denied, 3 authorised, 4 write-only (calendar) or limited (contacts).
int platformAuthorizationCode(PrivacyEntity entity);

// Settles the request, keeping the answer in the settings, then calls
// `completion` once, before returning, with the granted flag and the
// description of an error when the request failed. Settled on the calling
// thread, the answer is kept before anything asked later is looked at, and
// the end of the input cannot cut it short.
using AccessCompletion =
    std::function<void(bool granted, const std::optional<std::string>& error)>;
void platformRequestAccess(PrivacyEntity entity, const AccessCompletion& completion);

// Whether the program's own signature carries the entitlement `key` with the
// value true.
bool ownEntitlement(const std::string& key);

}  // namespace orvane::systemdata
