#include "store/body_text.h"

#include "store/html_text.h"
#include "store/text.h"
#include "store/utf8.h"

namespace orvane {

namespace {

constexpr size_t kSnippetCodePoints = 200;

// Folds the whitespace of text derived from HTML: blanks into one space,
// line breaks into at most one empty line, nothing at either end.
std::string fold_body_whitespace(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  int pending_breaks = 0;
  for (char c : s) {
    switch (c) {
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        if (!out.empty() && pending_breaks == 0) pending_space = true;
        break;
      case '\n':
        pending_space = false;
        if (!out.empty() && pending_breaks < 2) ++pending_breaks;
        break;
      case '\r':
        break;
      default:
        if (pending_breaks > 0) {
          out.append(static_cast<size_t>(pending_breaks), '\n');
        } else if (pending_space) {
          out += ' ';
        }
        pending_space = false;
        pending_breaks = 0;
        out += c;
    }
  }
  return out;
}

// Longest prefix of s holding at most `limit` code points, never cut inside
// a character and stopping before any byte that starts no valid sequence.
std::string utf8_prefix(const std::string& s, size_t limit) {
  size_t i = 0;
  for (size_t count = 0; count < limit && i < s.size(); ++count) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(0, i);
}

}  // namespace

std::string derive_body_text(const std::string& text, const std::string& html) {
  if (!text.empty()) return text;
  if (html.empty()) return std::string();
  return fold_body_whitespace(utf8_sanitized(html_to_text(html)));
}

std::string make_snippet(const std::string& text, const std::string& html) {
  std::string source;
  if (!text.empty()) {
    source = decode_html_entities(text);
  } else if (!html.empty()) {
    source = html_to_text(html);
  }
  if (source.empty()) return std::string();
  return utf8_prefix(collapse_ws(utf8_sanitized(source)), kSnippetCodePoints);
}

}  // namespace orvane
