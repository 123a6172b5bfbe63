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
    if (!out.empty()) out += ", ";
    out += e.get<std::string>();
  }
  return out;
}

json csv_to_json_array(const std::string& text) {
  json out = json::array();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    size_t b = start;
    size_t e = comma;
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    if (e > b) out.push_back(text.substr(b, e - b));
    start = comma + 1;
  }
  return out;
}

}  // namespace orvane
