/*
 * Reads and writes lists stored as JSON text; text that does not parse or is no array reads as an
 * empty list, and elements that are not strings are dropped.
 */
#include "store/json_lists.h"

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

}  // namespace orvane
