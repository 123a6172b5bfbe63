#pragma once
// The engine's JSON document model and the helpers every writer and reader
// of JSON uses: UTF-8 repair, a dump that never fails, and typed member reads
// with defaults.

#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

using json = nlohmann::json;

// Repairs j in place so every string and object key in it is valid UTF-8.
void json_sanitize_utf8(json& j);

// A value already written as JSON text, carried in a document and written
// out as that text: the items of a long list can each be written as they
// are made, so that no document of the whole list is ever held. text must
// be one JSON value in valid UTF-8, as json_dump_safe writes it. Readers of
// the document see a binary value.
json json_raw(const std::string& text);

// Compact JSON text of j that never throws: on a write failure the value is
// sanitised and written again, and as a last resort a placeholder string is
// returned.
std::string json_dump_safe(const json& j);

// The compact JSON text of a document as json_dump_safe writes it, in
// pieces that together make the text: views of its raw values and of the
// texts written for the rest, which it holds. Valid while the document is.
struct JsonPieces {
  JsonPieces() = default;
  JsonPieces(JsonPieces&&) = default;  // a move keeps what the pieces view
  JsonPieces& operator=(JsonPieces&&) = default;
  JsonPieces(const JsonPieces&) = delete;  // a copy's pieces would view the original

  std::vector<std::string_view> pieces;
  size_t size = 0;  // of all pieces together
  std::deque<std::string> written;
  std::optional<json> sanitized;  // the copy written when the document was not valid UTF-8
};
JsonPieces json_pieces_safe(const json& j);

// Typed read of member `key` of object j, or `def` when j is not an object,
// the key is absent or the member does not convert. Never throws.
template <typename T>
T js_value(const json& j, const char* key, T def) = delete;

template <>
std::string js_value<std::string>(const json& j, const char* key, std::string def);
template <>
int js_value<int>(const json& j, const char* key, int def);
template <>
long long js_value<long long>(const json& j, const char* key, long long def);
template <>
bool js_value<bool>(const json& j, const char* key, bool def);
template <>
json js_value<json>(const json& j, const char* key, json def);

// Text read with a C-text default; a null default means the empty text.
std::string js_value(const json& j, const char* key, const char* def);

}  // namespace orvane
