/*
 * Turns stored or client-sent JSON lists into strings and back; stored_json_array absorbs parse
 * failures so its callers can loop without checks, and output goes through json_dump_safe.
 */
#include "store/base/json_lists.h"

namespace orvane {

json stored_json_array(const std::string& text) {
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_array() ? j : json::array();
}

std::vector<std::string> string_list_from(const std::string& text) {
  std::vector<std::string> out;
  for (const json& e : stored_json_array(text)) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

std::string string_list_json(const std::vector<std::string>& items) {
  return json_dump_safe(json(items));
}

std::string array_field_json(const json& value) {
  return value.is_array() ? json_dump_safe(value) : "[]";
}

std::string join_address_list(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  if (!value.is_array()) return out;
  for (const json& e : value) {
    if (!e.is_string()) continue;
    // Testing out instead of an index means skipped elements add no separator; leading empty
    // strings add none either, so ["", "a"] gives "a".
    if (!out.empty()) out += ", ";
    out += e.get<std::string>();
  }
  return out;
}

}  // namespace orvane
