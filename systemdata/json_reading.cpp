#include "systemdata/json_reading.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

namespace {

// The handler of the JSON library's event parser that keeps the path to the
// value being read and notes it when that value is a number out of range.
class OutOfRangeFinder {
 public:
  std::optional<std::string> member;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(int64_t) { return value(); }
  bool number_unsigned(uint64_t) { return value(); }
  bool number_float(double, const std::string&) { return value(); }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool key(std::string& name) {
    levels_.back().key = name;
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    // 406: "number overflow parsing …".
    if (e.id == 406) member = path();
    return false;
  }

 private:
  struct Level {
    bool object;
    std::string key;    // in objects, the member being read
    size_t index = 0;  // in arrays, the element being read
  };

  bool value() {
    if (!levels_.empty() && !levels_.back().object) ++levels_.back().index;
    return true;
  }
  bool open(bool object) {
    levels_.push_back({object, "", 0});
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

bool isNumberCharacter(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

}  // namespace

std::optional<std::string> jsonMemberOutOfRange(std::string_view text) {
  OutOfRangeFinder finder;
  Json::sax_parse(text, &finder);
  return finder.member;
}

// The offset of the quote that closes the string opening at `open`.
static size_t stringEnd(std::string_view text, size_t open) {
  size_t i = open + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return i;
}

std::string jsonOutOfRangeAsNull(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t end = i + 1;
    if (text[i] == '"') {
      end = std::min(stringEnd(text, i) + 1, text.size());
    } else if (text[i] == '-' || (text[i] >= '0' && text[i] <= '9')) {
      while (end < text.size() && isNumberCharacter(text[end])) ++end;
      // The parser reads numbers with strtod too, and refuses those it
      // makes infinite.
      std::string number(text.substr(i, end - i));
      if (std::isinf(std::strtod(number.c_str(), nullptr))) {
        out += "null";
        i = end;
        continue;
      }
    }
    out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

static bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::optional<JsonArrayEnd> jsonMemberArrayEnd(std::string_view text, std::string_view key) {
  std::optional<JsonArrayEnd> found;
  int depth = 0;
  bool expectKey = false;  // the next string at depth 1 names a member
  bool inMember = false;   // between the member `key` and the end of its value
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '"') {
      size_t close = stringEnd(text, i);
      if (depth == 1 && expectKey) {
        std::string_view name = text.substr(i + 1, close - i - 1);
        // A name written with escapes is read as the parser reads it.
        inMember = name.find('\\') == std::string_view::npos
                       ? name == key
                       : Json::parse(text.substr(i, close - i + 1), nullptr, false) == Json(key);
        if (inMember) found.reset();
        expectKey = false;
      }
      i = close;
    } else if (c == '{' || c == '[') {
      ++depth;
      expectKey = depth == 1;
    } else if (c == '}' || c == ']') {
      if (depth == 2 && inMember && c == ']') {
        size_t last = i;
        while (last > 0 && isJsonSpace(text[last - 1])) --last;
        found = JsonArrayEnd{last, text[last - 1] == '['};
      }
      --depth;
    } else if (c == ',' && depth == 1) {
      expectKey = true;
      inMember = false;
    }
  }
  return found;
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
