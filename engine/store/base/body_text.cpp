#include "store/base/body_text.h"

#include "html/to_text.h"
#include "store/base/html_text.h"
#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

constexpr size_t kSnippetCodePoints = 200;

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
    i += append_utf8_or_replacement(out, s, i);
    ++count;
  }
  return out;
}

}  // namespace

std::string derive_body_text(const std::string& text, const std::string& html) {
  if (!text.empty()) return text;
  if (html.empty()) return std::string();
  // Unlike the MIME core, which derives from bodies it has decoded to UTF-8
  // itself, the store is handed bodies by clients and finds them in old
  // rows, so the text is repaired before its whitespace is folded.
  return orvane_html::fold_whitespace(utf8_sanitized(html_to_text(html)));
}

// Not the MIME core's preview line, which resolves fewer references and
// breaks lines at more tags: the snippet a parsed message arrives with is
// kept, and these rules are the ones the start-up pass holds stored
// snippets to.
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
