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

// The first kSnippetCodePoints code points of utf8_sanitized(s) with its
// whitespace collapsed (collapse_ws), built in one walk that stops at the
// cut: bodies run to many kilobytes, and the start-up pass derives the
// snippet of every stored message.
std::string snippet_prefix(const std::string& s) {
  std::string out;
  size_t count = 0;
  bool pending_space = false;
  for (size_t i = 0; i < s.size() && count < kSnippetCodePoints;) {
    if (is_ascii_ws(static_cast<unsigned char>(s[i]))) {
      pending_space = !out.empty();
      ++i;
      continue;
    }
    if (pending_space) {
      pending_space = false;
      out += ' ';
      if (++count == kSnippetCodePoints) break;
    }
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, len);
      i += len;
    }
    ++count;
  }
  return out;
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
  return snippet_prefix(source);
}

}  // namespace orvane
