/*
 * Copies the fields of a message's first part into entries with lowercase names and unfolded,
 * trimmed raw values, and leaves charset work until a value is asked for. Both lookups share one
 * linear search that compares names exactly, so callers pass the name in lowercase. They differ
 * only in whether encoded words in the value found are decoded.
 */
#include "mime/headers.h"

#include "mime/header_decode.h"

namespace orvane_mime {
namespace {

const HeaderEntry* first_entry(const std::vector<HeaderEntry>& entries, std::string_view name) {
  for (const HeaderEntry& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace

Headers::Headers(const MimeMessage& msg) {
  if (msg.parts.empty()) return;
  const MimePart& root = msg.parts[0];
  entries.reserve(root.fields_end - root.fields_begin);
  for (std::size_t i = root.fields_begin; i < root.fields_end; ++i) {
    const HeaderField& f = msg.fields[i];
    std::string_view value;
    // The first test keeps the unsigned subtraction from wrapping and the second keeps substr
    // within the message. A field that fails either is still listed, with an empty value.
    if (f.value_start <= f.value_end && f.value_end <= msg.raw.size()) {
      value = msg.raw.substr(f.value_start, f.value_end - f.value_start);
    }
    HeaderEntry entry{std::string(f.name), std::string(headers::trim_ascii_bytes(headers::unfold(value)))};
    for (char& c : entry.name) {
      if (c >= 'A' && c <= 'Z') c = char(c + 32);
    }
    entries.push_back(std::move(entry));
  }
}

std::string Headers::raw_or_empty(std::string_view name) const {
  const HeaderEntry* e = first_entry(entries, name);
  return e ? headers::raw_header_bytes_to_utf8(e->value) : std::string();
}

std::string Headers::decoded_or_empty(std::string_view name) const {
  const HeaderEntry* e = first_entry(entries, name);
  return e ? headers::decode_rfc2047(e->value) : std::string();
}

namespace headers {

std::string unfold(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    char c = bytes[i];
    if (c != '\r' && c != '\n') {
      out += c;
      ++i;
      continue;
    }
    // CR LF counts as one break. In "a\r\n\r\n b" the first break has no blank after it and
    // vanishes, the second becomes the space, giving "a b".
    i += (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
    std::size_t blanks = i;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    if (i > blanks) out += ' ';
  }
  return out;
}

std::string_view trim_ascii_bytes(std::string_view bytes) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!bytes.empty() && is_space(bytes.front())) bytes.remove_prefix(1);
  while (!bytes.empty() && is_space(bytes.back())) bytes.remove_suffix(1);
  return bytes;
}

}  // namespace headers
}  // namespace orvane_mime
