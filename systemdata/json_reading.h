#pragma once
// Reading JSON texts from outside (request lines, store files) with a bound
// on nesting, and lenient accessors for the values read.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace orvane::systemdata {

using Json = nlohmann::json;

// Nothing this program reads nests more than a few levels. Deeper texts are
// refused before they are parsed: the JSON library recurses once per level
// when it parses, copies, compares, writes or frees a value, and a text of
// some ten thousand levels would overflow the stack.
inline constexpr int kMaxJsonDepth = 64;

// The value `text` holds; none, with the reason in `error`, when it is not
// JSON or nested deeper than kMaxJsonDepth.
std::optional<Json> jsonParseValue(std::string_view text, std::string& error);

// The object `text` holds; none, with the reason in `error`, when it is not
// JSON, not an object, or nested deeper than kMaxJsonDepth.
std::optional<Json> jsonParseObject(std::string_view text, std::string& error);

// Whether `text` is UTF-8 as JSON must be: no overlong forms, no surrogates,
// nothing beyond U+10FFFF.
bool utf8Valid(std::string_view text);

// Values the JSON parser refuses, failing the whole text: a number beyond
// the range of doubles (1e400, an integer of hundreds of digits), and a
// string holding a \u escape of half a surrogate pair ("\ud800"), which no
// UTF-8 text can hold.
enum class JsonRefusedValue { numberOutOfRange, loneSurrogate };
struct JsonRefusal {
  JsonRefusedValue value;
  std::string member;  // as a path: "event.startMs", "remindersMinutes[1]"
};

// The first refused value of `text` and the member holding it, when it is
// what the parser refused; none when `text` is valid JSON or fails to be
// for another reason first, a member's name holding half a surrogate pair
// among them (it names no member).
std::optional<JsonRefusal> jsonRefusedValue(std::string_view text);

// The path of the first member whose object names it a second time
// ("event.title"), in a text the parser reads; none when no object does.
// The parser keeps the last of the two, while other readers keep the first
// or refuse the text: a request that means one thing here may mean another
// to whoever wrote or checked it.
std::optional<std::string> jsonDuplicateMember(std::string_view text);

// The text of the value of the member `key` of the object `text`, without
// the white space around it, found without parsing: `text` need not be JSON
// beyond the object's members up to that value's end, so that the member
// can be read from a text the parser refuses; nothing after the object's
// end is read. Of members named twice the last counts, as for the parser;
// none when there is no such member.
std::optional<std::string_view> jsonMemberText(std::string_view text, std::string_view key);

// Where an element is added at the end of an array in a JSON text: the
// offset just after the array's last element (after its opening bracket when
// it has none), and whether it has elements.
struct JsonArrayEnd {
  size_t insertAt = 0;
  bool empty = true;
};

// The end of the array that the member `key` of the object `text` holds, in
// a text jsonParseObject accepted; none when the object has no such member
// or its value is no array. Of members named twice the last counts, as for
// the parser.
std::optional<JsonArrayEnd> jsonMemberArrayEnd(std::string_view text, std::string_view key);

// Lenient accessors for values people may write by hand.
std::string jsonText(const Json& object, const char* key);
std::optional<double> jsonNumber(const Json& object, const char* key);
// A number taken as an integer (fraction dropped); none outside [lo, hi].
std::optional<long long> jsonIntegerOf(double n, long long lo, long long hi);
// The member `key` as jsonIntegerOf takes it; none when absent or not a
// number.
std::optional<long long> jsonInteger(const Json& object, const char* key, long long lo,
                                     long long hi);

}  // namespace orvane::systemdata
