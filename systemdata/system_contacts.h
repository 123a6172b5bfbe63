#pragma once
// The contacts operations of the helper: status, access request, listing.

#include "systemdata/platform_contacts.h"

#include <nlohmann/json.hpp>

#include <string>

namespace orvane::systemdata {

using Json = nlohmann::json;

std::string reportedContactsStatus();
void requestContactsAccess(const Json& id);
void listContacts(const Json& id);

Json contactDict(const PlatformContact& contact);

}  // namespace orvane::systemdata
