#pragma once
// Linux stand-in for the system contacts store: contacts.json in the data
// directory.
//
//   {"contacts": [{"id", "givenName", "familyName", "organizationName",
//                  "jobTitle", "emails": [{"label", "value"}],
//                  "phones": [{"label", "value"}],
//                  "birthday": {"year", "month", "day"} (each optional)}]}

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvane::systemdata {

struct PlatformContact {
  std::string id;
  std::string givenName;
  std::string familyName;
  std::string organizationName;
  std::string jobTitle;
  std::vector<std::string> emails;
  std::vector<std::string> phones;
  bool hasBirthday = false;
  std::optional<int> birthYear, birthMonth, birthDay;
};

// Calls `each` once per contact, on the calling thread, in the store's order;
// false with `error` set when the store cannot be read.
bool contactsEnumerate(const std::function<void(const PlatformContact&)>& each,
                       std::string& error);

// The full name as a formatter writes it ("Given Family"), or none.
std::optional<std::string> contactFullName(const PlatformContact& contact);

}  // namespace orvane::systemdata
