#include "message/outgoing_header.h"

#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes of the text that fit into one "=?UTF-8?B?...?=" word of 75
// characters: 63 base64 characters, rounded down to whole groups.
constexpr size_t kWordBytes = 45;

// Whether a reader would take part of text for an RFC 2047 encoded word and
// show it decoded, as another text than the one written.
bool looks_encoded(const std::string& text) { return text.find("=?") != std::string::npos; }

}  // namespace

std::string without_crlf(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string quoted_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string unstructured_text(const std::string& text) {
  // A decoder may refuse an encoded word longer than 75 characters, so a
  // text of any length takes as many as it needs.
  return encode_word(text) == text && !looks_encoded(text) ? text : encoded_words(text);
}

std::string display_phrase(const std::string& name) {
  // Encoded words are atoms already. A name that only looks encoded is
  // encoded too: quotes would not keep it from being decoded, for many
  // readers decode words inside quotes as well.
  const std::string text = unstructured_text(name);
  if (text != name) return text;
  if (name.find_first_of("()<>[]:;@\\,.\"") == std::string::npos) return name;
  return quoted_string(name);
}

std::string encoded_words(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size()) {
      size_t len = utf8_sequence_length(text, end);
      if (len == 0) len = 1;
      if (end + len - i > kWordBytes) break;
      end += len;
    }
    if (!out.empty()) out += ' ';
    out += "=?UTF-8?B?" + base64_encode(text.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

std::string fold_header_line(const std::string& line) {
  std::string out;
  size_t start = 0;  // where the current physical line begins in `line`
  size_t lead = 0;   // 1 when that physical line begins with an inserted blank
  while (lead + line.size() - start > kMaxHeaderLine) {
    size_t limit = start + kMaxHeaderLine - lead;  // the line can hold [start, limit)
    // The unfolding of a reader turns the line break and the blanks after it
    // into one space, so a fold only goes before a blank that a non-blank
    // follows: then nothing is lost.
    size_t cut = limit;
    while (cut > start &&
           !(line[cut] == ' ' && cut + 1 < line.size() && !is_blank(line[cut + 1]))) {
      --cut;
    }
    if (cut > start) {
      out.append(line, start, cut - start).append("\r\n");
      lead = 0;
    } else {
      cut = limit;
      while (cut > start + 1 && (is_continuation(line[cut]) || is_blank(line[cut]))) --cut;
      out.append(line, start, cut - start).append("\r\n ");
      lead = 1;
    }
    start = cut;
  }
  return out.append(line, start, std::string::npos);
}

}  // namespace orvane
