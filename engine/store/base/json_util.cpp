/*
 * Writes JSON documents with fallbacks for failure and reads typed members with defaults. A dump
 * first runs add_pieces on the document as it is; only if that throws is a copy repaired by
 * json_sanitize_utf8 and written again, with a placeholder as the last step. json_dump_safe joins
 * the resulting pieces, while callers of json_pieces_safe get views that need the document kept
 * alive. The js_value readers share member, which turns a non-object, a null key or an absent
 * member into a null pointer.
 */
#include "store/base/json_util.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>

#include "store/base/utf8.h"

namespace orvane {

void json_sanitize_utf8(json& j) {
  if (j.is_string()) {
    const std::string& s = j.get_ref<const std::string&>();
    std::string fixed = utf8_sanitized(s);
    // s refers into j, so the repaired text is built apart and compared before the assignment
    // replaces what s points at.
    if (fixed != s) j = std::move(fixed);
  } else if (j.is_array()) {
    for (json& e : j) json_sanitize_utf8(e);
  } else if (j.is_object()) {
    bool key_changed = false;
    for (auto it = j.begin(); it != j.end(); ++it) {
      json_sanitize_utf8(it.value());
      // Keys cannot be changed through the iterator, so a bad one is only noted here and the
      // object is rebuilt below.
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

constexpr std::uint64_t kRawSubtype = 0x52;  // "R"
constexpr const char* kPlaceholder = "\"[orvane:json-serialize-failed]\"";

std::string dump_strict(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

bool is_raw(const json& j) {
  return j.is_binary() && j.get_binary().has_subtype() && j.get_binary().subtype() == kRawSubtype;
}

// Stops at the first raw value found. add_pieces asks this at each level it enters, so only
// branches that contain a raw value are split into pieces.
bool holds_raw(const json& j) {
  if (is_raw(j)) return true;
  if (!j.is_structured()) return false;
  for (const json& e : j) {
    if (holds_raw(e)) return true;
  }
  return false;
}

// Appends j's text to out; throws as a strict dump does on text that is not
// valid UTF-8.
void add_pieces(const json& j, JsonPieces& out) {
  auto add = [&out](std::string_view piece) {
    out.pieces.push_back(piece);
    out.size += piece.size();
  };
  // The view is taken of the string where it rests in the deque: emplace_back on a deque leaves
  // earlier elements in place, so views of them hold, which a vector would break when it grows.
  auto add_written = [&](std::string text) { add(out.written.emplace_back(std::move(text))); };
  if (is_raw(j)) {
    const json::binary_t& bytes = j.get_binary();
    // The bytes are viewed, not copied, and get no UTF-8 check here; they are written just as
    // json_raw received them.
    add(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  } else if (!holds_raw(j)) {
    add_written(dump_strict(j));
  } else if (j.is_object()) {
    add("{");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) add(",");
      // Dumping the key as a JSON string adds its quotes and escapes, and throws on invalid UTF-8
      // just as a value would.
      std::string key = dump_strict(json(it.key()));
      key += ':';
      add_written(std::move(key));
      add_pieces(it.value(), out);
    }
    add("}");
  } else {
    add("[");
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it != j.begin()) add(",");
      add_pieces(*it, out);
    }
    add("]");
  }
}

std::string joined(const JsonPieces& p) {
  std::string text;
  text.reserve(p.size);
  for (std::string_view piece : p.pieces) text.append(piece);
  return text;
}

void log_failure(const char* failed, const char* detail, const char* then) {
  std::fprintf(stderr, "orvane: json_dump_safe: %s (%s); %s\n", failed, detail, then);
}

}  // namespace

json json_raw(const std::string& text) {
  return json::binary(json::binary_t::container_type(text.begin(), text.end()), kRawSubtype);
}

JsonPieces json_pieces_safe(const json& j) {
  JsonPieces out;
  try {
    add_pieces(j, out);
    return out;
  } catch (const std::exception& e) {
    log_failure("dump failed", e.what(), "retrying sanitized");
  } catch (...) {
    log_failure("dump failed", "unknown exception", "retrying sanitized");
  }
  // The failed attempt may have left some pieces behind, so the retry starts from an empty result.
  out = JsonPieces();
  try {
    // The copy lives inside out because pieces of its raw values will view it after this function
    // returns.
    out.sanitized = j;
    json_sanitize_utf8(*out.sanitized);
    add_pieces(*out.sanitized, out);
    return out;
  } catch (const std::exception& e) {
    log_failure("sanitized dump still failed", e.what(), "emitting placeholder");
  } catch (...) {
    log_failure("sanitized dump still failed", "unknown exception", "emitting placeholder");
  }
  out = JsonPieces();
  out.pieces.push_back(out.written.emplace_back(kPlaceholder));
  out.size = out.pieces.back().size();
  return out;
}

std::string json_dump_safe(const json& j) {
  JsonPieces p = json_pieces_safe(j);
  // A document without raw values is one written text, handed over whole.
  if (p.pieces.size() == 1 && p.written.size() == 1) return std::move(p.written.front());
  // A document that is itself one raw value also comes here: it has one piece but nothing in
  // written, as its bytes belong to the document.
  return joined(p);
}

namespace {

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
  // For long long the maximum becomes 2^63 as a double, one past the range, so the test must be >=
  // to keep such a value from the cast below.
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
  // Integers keep their low 32 bits, so 4294967297 reads as 1, while a float out of range is
  // clamped. Unsigned is tested first because is_number_integer is true for it as well.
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
  return def;
}

template <>
bool js_value<bool>(const json& j, const char* key, bool def) {
  const json* m = member(j, key);
  // Only a JSON boolean counts: the number 1 gives def, though the int reader does take true as 1.
  if (m == nullptr || !m->is_boolean()) return def;
  return m->get<bool>();
}

template <>
json js_value<json>(const json& j, const char* key, json def) {
  const json* m = member(j, key);
  if (m == nullptr) return def;
  return *m;
}

}  // namespace orvane
