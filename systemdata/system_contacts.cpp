/*
 * Turns the platform's numeric contacts authorization into status words and, once access is
 * granted, its contacts into JSON replies. The code is asked for anew at each use rather than
 * kept, so replies follow the current permission. Failures go out as error replies under the
 * request's id.
 */
#include "systemdata/system_contacts.h"

#include "systemdata/line_protocol.h"
#include "systemdata/platform_privacy.h"

#include <cstdio>

namespace orvane::systemdata {

static int contactsCode() { return platformAuthorizationCode(PrivacyEntity::contacts); }

std::string reportedContactsStatus() {
  if (!contactsPromptable) return "misconfigured";
  switch (contactsCode()) {
    case 1: return "restricted";
    case 2: return "denied";
    // Code 4 counts as full access, matching the check in listContacts.
    case 3:
    case 4: return "authorized";
    default: return "notDetermined";
  }
}

void requestContactsAccess(const Json& id) {
  if (!contactsPromptable) {
    respondOk(id, {{"status", "misconfigured"}});
    return;
  }
  // The id is captured by copy, so the callback does not depend on the caller's reference. A
  // refusal without an error is still an ok reply, with the status read afresh.
  platformRequestAccess(PrivacyEntity::contacts,
                        [id](bool, const std::optional<std::string>& error) {
                          if (error)
                            respondError(id, "contacts access request failed: " + *error);
                          else
                            respondOk(id, {{"status", reportedContactsStatus()}});
                        });
}

// Without a year, month or day the text is empty; 1990, 3 and 7 give "1990-03-07".
static std::string birthdayText(const PlatformContact& contact) {
  if (!contact.hasBirthday || !contact.birthYear || !contact.birthMonth || !contact.birthDay)
    return "";
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d", *contact.birthYear, *contact.birthMonth,
                *contact.birthDay);
  return text;
}

Json contactDict(const PlatformContact& contact) {
  std::optional<std::string> fullName = contactFullName(contact);
  // A missing or empty full name falls back to the organization's.
  return {{"id", contact.id},
          {"name", fullName && !fullName->empty() ? *fullName : contact.organizationName},
          {"givenName", contact.givenName},
          {"familyName", contact.familyName},
          {"emails", contact.emails},
          {"phones", contact.phones},
          {"company", contact.organizationName},
          {"title", contact.jobTitle},
          {"birthday", birthdayText(contact)}};
}

void listContacts(const Json& id) {
  int code = contactsCode();
  if (code != 3 && code != 4) {
    respondError(id, "not-authorized");
    return;
  }
  Json contacts = Json::array();
  std::string error;
  // On failure the contacts gathered so far are dropped, so no partial list is sent.
  if (!contactsEnumerate([&](const PlatformContact& c) { contacts.push_back(contactDict(c)); },
                         error)) {
    respondError(id, "contacts fetch failed: " + error);
    return;
  }
  respondOk(id, {{"contacts", std::move(contacts)}});
}

}  // namespace orvane::systemdata
