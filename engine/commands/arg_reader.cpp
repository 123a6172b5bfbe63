/*
 * Checks and converts JSON arguments for the commands. Typed reads find their value through one
 * lookup that treats null as absent, and a bad value is recorded in the reader while the read
 * still returns something usable, so a command can read on without testing each result. That
 * shared error turns into a reply only when the command asks for the refusal, which must come
 * before it acts on what it read.
 */
#include "commands/arg_reader.h"

#include <cmath>
#include <limits>

#include "runtime/engine.h"
#include "store/base/text.h"
#include "transport/http_url.h"
#include "transport/net_connect.h"

namespace orvane {

// Hands back "args" whatever its type; a value that is no object is refused later by the ArgReader
// constructor. The fallback is static because a reference to it is returned.
const json& request_args(const json& request) {
  static const json none = json::object();
  if (!request.is_object()) return none;
  auto it = request.find("args");
  return it != request.end() ? *it : none;
}

ArgReader::ArgReader(const json& args, const char* name) : args_(args) {
  // Null counts as no arguments. After any other non-object the reads still work, but find no key
  // and give their defaults.
  if (!args.is_null() && !args.is_object()) error_ = std::string(name) + " must be an object";
}

const json* ArgReader::value(const char* key) const {
  if (!args_.is_object()) return nullptr;
  auto it = args_.find(key);
  return it == args_.end() || it->is_null() ? nullptr : &*it;
}

bool ArgReader::has(const char* key) const { return value(key) != nullptr; }

bool ArgReader::present(const char* key) const {
  return args_.is_object() && args_.contains(key);
}

bool ArgReader::has_number(const char* key) const {
  const json* v = value(key);
  return v != nullptr && v->is_number();
}

void ArgReader::wrong(const char* key, const char* what) { refuse(std::string(key) + what); }

void ArgReader::refuse(const std::string& message) {
  // Later mistakes are dropped, so the order of reads and checks decides which message the client
  // sees.
  if (error_.empty()) error_ = message;
}

std::optional<json> ArgReader::refusal(const std::string& request_id,
                                       const std::string& owner) const {
  if (ok()) return std::nullopt;
  return Engine::fail(request_id, "protocol", error_, false, owner);
}

std::string ArgReader::text(const char* key, const std::string& def) {
  const json* v = value(key);
  if (v == nullptr) return def;
  if (!v->is_string()) {
    wrong(key, " must be a string");
    return def;
  }
  return v->get<std::string>();
}

std::string ArgReader::required_text(const char* key) {
  return required_text(key, std::string(key) + " required");
}

std::string ArgReader::required_text(const char* key, const std::string& missing) {
  std::string t = text(key);
  // For a value of 7, text() has already recorded "must be a string" and returned an empty text,
  // so this refusal is ignored and the type mistake stands.
  if (t.empty()) refuse(missing);
  return t;
}

std::string ArgReader::line_text(const char* key, const std::string& def) {
  std::string t = text(key, def);
  if (has(key) && has_control_byte(t)) wrong(key, " must not contain a control character");
  return t;
}

std::string ArgReader::one_line_text(const char* key) {
  std::string t = text(key);
  if (has(key) && breaks_a_line(t))
    wrong(key, " must not contain a control character or a line break");
  return t;
}

std::string ArgReader::shown_text(const char* key) {
  std::string t = one_line_text(key);
  if (has(key) && has_hidden_mark(t))
    wrong(key, " must not contain a reordering mark or a zero-width character");
  return t;
}

std::string ArgReader::folder_path(const char* key) {
  // Called only for its refusal of an absent or empty path; the second read adds the control byte
  // check.
  required_text(key);
  return line_text(key);
}

std::string ArgReader::optional_folder_path(const char* key) { return line_text(key); }

std::string ArgReader::url(const char* key, const std::string& def) {
  std::string u = text(key, def);
  // An empty text the client sent passes and replaces def, which is how a stored URL is cleared.
  if (!has(key) || u.empty()) return u;
  switch (http_url_problem(u)) {
    case HttpUrlProblem::none:
      break;
    case HttpUrlProblem::userinfo:
      wrong(key, " must not hold a user name or password");
      break;
    case HttpUrlProblem::not_http:
      wrong(key, " must be an http or https URL");
      break;
  }
  return u;
}

std::string ArgReader::host(const char* key, const std::string& def) {
  std::string h = text(key, def);
  if (has(key) && !usable_host_name(h)) wrong(key, " must not contain a control character or a space");
  return h;
}

int64_t ArgReader::integer_within(const char* key, int64_t def, int64_t min, int64_t max,
                                  const std::string& out_of_range) {
  const json* v = value(key);
  if (v == nullptr) return def;
  // 993.0 equals its truncation and passes as 993; 993.5 does not and is refused.
  const bool fraction = v->is_number_float() && v->get<double>() != std::trunc(v->get<double>());
  if (!v->is_number() || fraction) {
    wrong(key, " must be an integer");
    return def;
  }
  bool fits = true;
  int64_t n = 0;
  // Tested first because is_number_integer() is true for unsigned values too. 2^63 read as signed
  // would turn negative, so fits is settled on the unsigned value.
  if (v->is_number_unsigned()) {
    fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    n = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else {
    const double d = v->get<double>();  // -2^63 and 2^63 are exact as doubles
    // Checked before the cast, which is undefined for a double outside the range of int64_t. The
    // upper bound is exclusive: the largest int64_t is 2^63 - 1, and 2^63 itself no longer fits.
    fits = d >= -0x1p63 && d < 0x1p63;
    if (fits) n = static_cast<int64_t>(d);
  }
  if (!fits || n < min || n > max) {
    refuse(out_of_range);
    return def;
  }
  return n;
}

template <typename T>
T ArgReader::integer(const char* key, T def) {
  // The bounds are those of T, so the narrowing cast cannot change the value.
  return static_cast<T>(integer_within(key, def, std::numeric_limits<T>::min(),
                                       std::numeric_limits<T>::max(),
                                       std::string(key) + " out of range"));
}

double ArgReader::number(const char* key, double def) {
  const json* v = value(key);
  if (v == nullptr) return def;
  if (!v->is_number()) {
    wrong(key, " must be a number");
    return def;
  }
  return v->get<double>();
}

bool ArgReader::flag(const char* key, bool def) {
  const json* v = value(key);
  if (v == nullptr) return def;
  if (!v->is_boolean()) {
    wrong(key, " must be a boolean");
    return def;
  }
  return v->get<bool>();
}

const json& ArgReader::array(const char* key) {
  static const json kEmpty = json::array();
  const json* v = value(key);
  if (v == nullptr) return kEmpty;
  if (!v->is_array()) {
    wrong(key, " must be an array");
    return kEmpty;
  }
  return *v;
}

const json& ArgReader::object(const char* key) {
  static const json kEmpty = json::object();
  const json* v = value(key);
  if (v == nullptr) return kEmpty;
  if (!v->is_object()) {
    wrong(key, " must be an object");
    return kEmpty;
  }
  return *v;
}

std::vector<std::string> ArgReader::texts(const char* key) {
  std::vector<std::string> out;
  for (const json& e : array(key)) {
    if (!e.is_string()) {
      wrong(key, " must be an array of strings");
      // One element of another type drops the whole list, so no caller gets a part of it.
      return {};
    }
    out.push_back(e.get<std::string>());
  }
  return out;
}

const json& ArgReader::text_or_texts(const char* key) {
  static const json kNone;
  const json* v = value(key);
  if (v == nullptr) return kNone;
  bool texts = v->is_string() || v->is_array();
  if (v->is_array()) {
    // A single element that is no text spoils the array; an empty array passes.
    for (const json& e : *v) texts = texts && e.is_string();
  }
  if (!texts) {
    wrong(key, " must be a string or an array of strings");
    return kNone;
  }
  return *v;
}

const json& ArgReader::objects(const char* key, std::initializer_list<const char*> text_keys) {
  const json& list = array(key);
  for (const json& e : list) {
    ArgReader entry(e);
    // Recorded before the entry's own error, which for a non-object would speak of "args" instead
    // of key. A null entry gives the entry reader no error at all and is caught only here.
    if (!e.is_object()) wrong(key, " must be an array of objects");
    // Read for the type check alone; the value is discarded, and an absent or null member passes.
    for (const char* member : text_keys) entry.text(member);
    if (!entry.ok()) refuse(entry.error());
  }
  return list;
}

// The template's body is visible only in this file, so a further T needs an instantiation here and
// its extern declaration in the header.
template int ArgReader::integer<int>(const char*, int);
template int64_t ArgReader::integer<int64_t>(const char*, int64_t);

}  // namespace orvane
