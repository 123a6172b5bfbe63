#include "systemdata/json_reading.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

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

std::optional<Json> jsonParseValue(std::string_view text, std::string& error) {
  // The JSON library takes a NUL byte for the end of its input and would
  // read the text up to it, dropping the rest unseen. No JSON text holds
  // one (a string writes it \u0000).
  if (text.find('\0') != std::string_view::npos) {
    error = "not JSON";
    return std::nullopt;
  }
  if (!nestingWithinLimit(text)) {
    error = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return std::nullopt;
  }
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded()) {
    error = "not JSON";
    return std::nullopt;
  }
  return value;
}

std::optional<Json> jsonParseObject(std::string_view text, std::string& error) {
  std::optional<Json> value = jsonParseValue(text, error);
  if (value && !value->is_object()) {
    error = "not a JSON object";
    return std::nullopt;
  }
  return value;
}

bool utf8Valid(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // The bytes that follow a lead byte, and the range of the first of
    // them, which rules out overlong forms, surrogates and code points
    // beyond U+10FFFF.
    size_t following = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) following = 1;
    else if (lead == 0xE0) following = 2, low = 0xA0;
    else if (lead == 0xED) following = 2, high = 0x9F;
    else if (lead >= 0xE1 && lead <= 0xEF) following = 2;
    else if (lead == 0xF0) following = 3, low = 0x90;
    else if (lead == 0xF4) following = 3, high = 0x8F;
    else if (lead >= 0xF1 && lead <= 0xF3) following = 3;
    else return false;
    if (text.size() - i <= following) return false;
    for (size_t k = 1; k <= following; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) return false;
    }
    i += following + 1;
  }
  return true;
}

namespace {

// A handler of the JSON library's event parser that keeps the path to the
// value being read; the finders below note what they look for on it.
class MemberPath {
 public:
  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(int64_t) { return value(); }
  bool number_unsigned(uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool key(std::string& name) {
    levels_.back().key = name;
    levels_.back().nameNext = false;
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 protected:
  struct Level {
    bool object;
    std::string key;        // in objects, the member being read
    bool nameNext = false;  // in objects, a member's name comes next
    size_t index = 0;       // in arrays, the element being read
  };

  bool value() {
    if (levels_.empty()) return true;
    if (levels_.back().object) levels_.back().nameNext = true;
    else ++levels_.back().index;
    return true;
  }
  bool open(bool object) {
    levels_.push_back({object, "", object, 0});
    return true;
  }
  bool close() {
    levels_.pop_back();
    return value();
  }
  std::string path() const {
    std::string out;
    for (const Level& level : levels_) {
      if (level.object) out += (out.empty() ? "" : ".") + level.key;
      else out += "[" + std::to_string(level.index) + "]";
    }
    return out;
  }

  std::vector<Level> levels_;
};

// Notes the value the parser refuses.
class RefusedValueFinder : public MemberPath {
 public:
  std::optional<JsonRefusal> refusal;

  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // 406: "number overflow parsing …"; 101, the lexer's errors, among
    // them "invalid string: surrogate U+D800..U+DBFF must be followed by
    // U+DC00..U+DFFF" and "surrogate U+DC00..U+DFFF must follow …".
    // A member's name that cannot be read has no path: the path so far
    // names the member before it, or none.
    if (!levels_.empty() && levels_.back().nameNext) return false;
    if (e.id == 406) refusal = JsonRefusal{JsonRefusedValue::numberOutOfRange, path()};
    if (e.id == 101 && std::string_view(e.what()).find("surrogate") != std::string_view::npos)
      refusal = JsonRefusal{JsonRefusedValue::loneSurrogate, path()};
    return false;
  }
};

// Notes the first member whose object names it a second time.
class DuplicateMemberFinder : public MemberPath {
 public:
  std::optional<std::string> duplicate;

  bool key(std::string& name) {
    MemberPath::key(name);
    if (names_.back().insert(name).second) return true;
    duplicate = path();
    return false;
  }
  bool start_object(std::size_t) {
    names_.emplace_back();
    return open(true);
  }
  bool end_object() {
    names_.pop_back();
    return close();
  }

 private:
  std::vector<std::set<std::string>> names_;  // of each object being read
};

}  // namespace

std::optional<JsonRefusal> jsonRefusedValue(std::string_view text) {
  RefusedValueFinder finder;
  Json::sax_parse(text, &finder);
  return finder.refusal;
}

std::optional<std::string> jsonDuplicateMember(std::string_view text) {
  DuplicateMemberFinder finder;
  Json::sax_parse(text, &finder);
  return finder.duplicate;
}

// The offset of the quote that closes the string opening at `open`.
static size_t stringEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i;
}

static bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

static std::string_view trimmedJsonSpace(std::string_view text) {
  while (!text.empty() && isJsonSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::string_view> jsonMemberText(std::string_view text, std::string_view key) {
  std::optional<std::string_view> found;
  int depth = 0;
  bool object = false;      // the text is an object, not an array
  bool expectKey = false;   // the next string at depth 1 names a member
  bool named = false;       // the member named last is `key`
  size_t valueAt = std::string_view::npos;  // where the value of `key` being read begins
  auto valueEnds = [&](size_t end) {
    if (valueAt != std::string_view::npos) found = trimmedJsonSpace(text.substr(valueAt, end - valueAt));
    valueAt = std::string_view::npos;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t close = stringEnd(text, i);
      if (depth == 1 && expectKey) {
        std::string_view name = text.substr(i + 1, close - i - 1);
        // A name written with escapes is read as the parser reads it.
        named = name.find('\\') == std::string_view::npos
                    ? name == key
                    : Json::parse(text.substr(i, close - i + 1), nullptr, false) == Json(key);
        expectKey = false;
      }
      i = close;
    } else if (c == ':' && depth == 1 && named) {
      valueAt = i + 1;
      named = false;
    } else if (c == '{' || c == '[') {
      if (++depth == 1) object = expectKey = c == '{';
    } else if (c == '}' || c == ']') {
      if (depth == 1) valueEnds(i);
      // What follows the object is none of its members.
      if (--depth == 0) break;
    } else if (c == ',' && depth == 1) {
      valueEnds(i);
      expectKey = object;
    }
  }
  return found;
}

std::optional<JsonArrayEnd> jsonMemberArrayEnd(std::string_view text, std::string_view key) {
  std::optional<std::string_view> value = jsonMemberText(text, key);
  if (!value || value->size() < 2 || value->front() != '[' || value->back() != ']')
    return std::nullopt;
  size_t last = static_cast<size_t>(value->data() - text.data()) + value->size() - 1;
  while (isJsonSpace(text[last - 1])) --last;
  return JsonArrayEnd{last, text[last - 1] == '['};
}

std::string jsonText(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<double> jsonNumber(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<long long> jsonIntegerOf(double n, long long lo, long long hi) {
  double whole = std::trunc(n);
  if (!(whole >= static_cast<double>(lo) && whole <= static_cast<double>(hi))) return std::nullopt;
  return static_cast<long long>(whole);
}

std::optional<long long> jsonInteger(const Json& object, const char* key, long long lo,
                                     long long hi) {
  std::optional<double> n = jsonNumber(object, key);
  if (!n) return std::nullopt;
  return jsonIntegerOf(*n, lo, hi);
}

}  // namespace orvane::systemdata
