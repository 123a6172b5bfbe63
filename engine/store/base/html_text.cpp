#include "store/base/html_text.h"

#include "html/entities.h"
#include "html/to_text.h"

// The rules themselves live in the HTML-to-text library, which the MIME core
// links as well, so that the body text of a parsed message and the one the
// store derives again can never drift apart.

namespace orvane {

bool named_entity_cp(const std::string& name, uint32_t& cp) {
  char32_t found = 0;
  if (!orvane_html::named_entity_cp(name, found)) return false;
  cp = found;
  return true;
}

std::string decode_html_entities(const std::string& s) { return orvane_html::decode_entities(s); }

std::string html_to_text(const std::string& html) { return orvane_html::to_text(html); }

}  // namespace orvane
