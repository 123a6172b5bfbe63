#include "html/entities.h"
#include "html/to_text.h"
#include "mime/text.h"

// The derivation group is the engine's own HTML rules, taken from the
// library the store uses too: the digest's body text is then the text the
// store would derive from the same parts, byte for byte.

namespace orvane_mime::text {

std::string derive_body_text(std::string_view text, std::string_view html) {
  if (!text.empty()) return std::string(text);
  if (html.empty()) return std::string();
  return normalize_derive(html_to_text_derive(html));
}

std::string normalize_derive(std::string_view s) { return orvane_html::fold_whitespace(s); }

std::string html_to_text_derive(std::string_view html) { return orvane_html::to_text(html); }

std::string decode_entities_engine(std::string_view s) { return orvane_html::decode_entities(s); }

}  // namespace orvane_mime::text
