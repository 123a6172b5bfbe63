/*
 * Writes and reads JSON so that bad data gives a usable result instead of an exception. Writing
 * tries a strict dump first and only after a failure copies the value, repairs its text through
 * json_sanitize_utf8 and dumps again. Parsing reports nesting that is too deep apart from bad
 * syntax. The js_value readers find their member through member() and return the caller's default
 * when it is absent or of an unsuitable type.
 */
#include "store/json_util.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "store/utf8.h"

namespace orvane {

void json_sanitize_utf8(json& j) {
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    std::string fixed = utf8_sanitized(s);
    if (fixed != s) j = std::move(fixed);
  } else if (j.is_array()) {
    for (json& e : j) json_sanitize_utf8(e);
  } else if (j.is_object()) {
    bool key_changed = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      json_sanitize_utf8(it.value());
      // A key cannot be changed inside the object, so this only notes that one needs repair; the
      // object is rebuilt once, after all its values are repaired.
      if (!key_changed && utf8_sanitized(it.key()) != it.key()) key_changed = true;
    }
    if (key_changed) {
      // Members are visited in sorted key order, so when two keys repair to
      // the same text the later one's value is the one kept.
      json rebuilt = json::object();
      for (auto it = j.begin(); it != j.end(); ++it) rebuilt[utf8_sanitized(it.key())] = it.value();
      j = std::move(rebuilt);
    }
  }
}

namespace {

std::string dump_strict(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::strict);
}

}  // namespace

std::string json_dump_safe(const json& j, int indent) {
  try {
    return dump_strict(j, indent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane: json_dump_safe: dump failed (%s); retrying sanitized\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "orvane: json_dump_safe: dump failed (unknown exception); retrying sanitized\n");
  }
  try {
    json copy = j;
    // The strict dump throws on invalid UTF-8, and j is const, so the repair works on a copy.
    json_sanitize_utf8(copy);
    return dump_strict(copy, indent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane: json_dump_safe: sanitized dump still failed (%s); emitting placeholder\n",
                 e.what());
  } catch (...) {
    std::fprintf(stderr,
                 "orvane: json_dump_safe: sanitized dump still failed (unknown exception); emitting placeholder\n");
  }
  // The quotes are part of the result: it is itself a valid JSON string, so whoever parses it gets
  // a string and no syntax error.
  return "\"[orvane:json-serialize-failed]\"";
}

JsonParse json_parse_bounded(const std::string& text, int max_depth, json& out) {
  bool too_deep = false;
  // depth counts the containers open around the event's value, so a
  // container starting at depth max_depth would be one level too many.
  // Returning false leaves that container out; the parser itself keeps its
  // own stack on the heap, whatever the depth.
  json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json&) {
    const bool opens = event == json::parse_event_t::object_start ||
                       event == json::parse_event_t::array_start;
    // With max_depth 2, "[[1]]" passes, its arrays starting at depths 0 and 1; in "[[[1]]]" the
    // third starts at depth 2 and is refused.
    if (!opens || depth < max_depth) return true;
    too_deep = true;
    return false;
  };
  out = json::parse(text, keep, false);
  // Tested first because a refused container can leave a valid but incomplete document in out,
  // which would otherwise count as ok.
  if (too_deep) return JsonParse::too_deep;
  return out.is_discarded() ? JsonParse::invalid : JsonParse::ok;
}

namespace {

// The pointer leads into j and is good only while j lives unchanged.
const json* member(const json& j, const char* key) {
  if (!j.is_object() || key == nullptr) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Truncates towards zero and clamps to the range of T; NaN gives 0.
template <typename T>
T clamp_double(double d) {
  if (std::isnan(d)) return 0;
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // As a double, the maximum of long long rounds up to 2^63, which the cast could not hold; ">="
  // catches it. For int, 1e10 gives 2147483647 and -3.9 goes on to the cast and gives -3.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(std::trunc(d));
}

}  // namespace

template <>
std::string js_value<std::string>(const json& j, const char* key, std::string def) {
  const json* m = member(j, key);
  if (m == nullptr || !m->is_string()) return def;
  return m->get_ref<const std::string&>();
}

std::string js_value(const json& j, const char* key, const char* def) {
  return js_value<std::string>(j, key, def == nullptr ? std::string() : std::string(def));
}

template <>
int js_value<int>(const json& j, const char* key, int def) {
  const json* m = member(j, key);
  if (m == nullptr) return def;
  if (m->is_boolean()) return m->get<bool>() ? 1 : 0;
  // Integers keep their low 32 bits while floats clamp: 4294967297 gives 1, but 4294967297.0 gives
  // 2147483647. The unsigned test comes first because is_number_integer() is true for unsigned
  // values too.
  if (m->is_number_unsigned()) return static_cast<int>(static_cast<uint32_t>(m->get<uint64_t>()));
  if (m->is_number_integer()) return static_cast<int>(static_cast<uint32_t>(m->get<int64_t>()));
  if (m->is_number_float()) return clamp_double<int>(m->get<double>());
  return def;
}

template <>
long long js_value<long long>(const json& j, const char* key, long long def) {
  const json* m = member(j, key);
  if (m == nullptr) return def;
  if (m->is_number_unsigned()) return static_cast<long long>(m->get<uint64_t>());
  if (m->is_number_integer()) return m->get<int64_t>();
  if (m->is_number_float()) return clamp_double<long long>(m->get<double>());
  // A boolean ends here and gives def, unlike in the int reader, where true gives 1.
  return def;
}

template <>
bool js_value<bool>(const json& j, const char* key, bool def) {
  const json* m = member(j, key);
  if (m == nullptr || !m->is_boolean()) return def;
  return m->get<bool>();
}

template <>
json js_value<json>(const json& j, const char* key, json def) {
  const json* m = member(j, key);
  // A member that is present but null is returned as null; def stands in only for an absent one.
  if (m == nullptr) return def;
  return *m;
}

}  // namespace orvane
