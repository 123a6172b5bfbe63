/*
 * Loads the contacts store afresh on each enumeration and turns its JSON entries into contact
 * records, handed to the caller one at a time. Nothing is kept between calls.
 */
#include "systemdata/platform_contacts.h"

#include "systemdata/platform_files.h"

#include <climits>

namespace orvane::systemdata {

// Items may be bare strings or objects with a "value"; other kinds are passed over, so ["a", 5,
// {"value": "b"}] gives "a" and "b".
static std::vector<std::string> labelledValues(const Json& contact, const char* key) {
  std::vector<std::string> out;
  auto it = contact.find(key);
  if (it == contact.end() || !it->is_array()) return out;
  for (const Json& item : *it) {
    if (item.is_string()) out.push_back(item.get<std::string>());
    else if (item.is_object()) out.push_back(jsonText(item, "value"));
  }
  return out;
}

// The bounds are those of int, so the cast cannot cut a wider number.
static std::optional<int> part(const Json& birthday, const char* key) {
  if (auto n = jsonInteger(birthday, key, INT_MIN, INT_MAX)) return static_cast<int>(*n);
  return std::nullopt;
}

static PlatformContact contactOf(const Json& j) {
  PlatformContact c;
  c.id = jsonText(j, "id");
  c.givenName = jsonText(j, "givenName");
  c.familyName = jsonText(j, "familyName");
  c.organizationName = jsonText(j, "organizationName");
  c.jobTitle = jsonText(j, "jobTitle");
  c.emails = labelledValues(j, "emails");
  c.phones = labelledValues(j, "phones");
  auto birthday = j.find("birthday");
  // The object's presence alone sets the flag: an empty one gives a birthday with all three parts
  // unset.
  if (birthday != j.end() && birthday->is_object()) {
    c.hasBirthday = true;
    c.birthYear = part(*birthday, "year");
    c.birthMonth = part(*birthday, "month");
    c.birthDay = part(*birthday, "day");
  }
  return c;
}

bool contactsEnumerate(const std::function<void(const PlatformContact&)>& each,
                       std::string& error) {
  std::optional<Json> file = platformReadFile(kContactsFile, error);
  if (!file) return false;
  auto contacts = file->find("contacts");
  // A missing file reads as an empty object and ends here too: no contacts, but no failure.
  if (contacts == file->end()) return true;
  if (!contacts->is_array()) {
    error = "the \"contacts\" entry of the contacts store is not a list";
    return false;
  }
  for (const Json& j : *contacts)
    if (j.is_object()) each(contactOf(j));
  return true;
}

std::optional<std::string> contactFullName(const PlatformContact& contact) {
  std::string name = contact.givenName;
  // The space needs both parts, so a lone given or family name gets none.
  if (!name.empty() && !contact.familyName.empty()) name += ' ';
  name += contact.familyName;
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace orvane::systemdata
