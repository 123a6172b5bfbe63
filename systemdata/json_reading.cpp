#include "systemdata/json_reading.h"

#include <cmath>

namespace orvane::systemdata {

// Brackets outside strings, counted in one pass; the parser judges the rest.
static bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

std::optional<Json> jsonParseObject(std::string_view text, std::string& error) {
  if (!nestingWithinLimit(text)) {
    error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  Json value = Json::parse(text, nullptr, false);
  if (!value.is_object()) {
    error = value.is_discarded() ? "not JSON" : "not a JSON object";
    return std::nullopt;
  }
  return value;
}

std::string jsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool jsonFlag(const Json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<double> jsonNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> jsonInteger(const Json& object, const char* key, long long lo,
                                     long long hi) {
  std::optional<double> n = jsonNumber(object, key);
  if (!n) return std::nullopt;
  double whole = std::trunc(*n);
  if (!(whole >= static_cast<double>(lo) && whole <= static_cast<double>(hi))) return std::nullopt;
  return static_cast<long long>(whole);
}

}  // namespace orvane::systemdata
