#pragma once
// Body text of a part as UTF-8, by the charset its Content-Type declares.

#include <string>
#include <string_view>

namespace orvane_mime {

// bytes are a part's decoded body, charset its "charset" parameter (empty
// when it has none). Undeclared, unknown or unusable charsets fall back to
// guessing; a body that starts with a UTF-8 byte-order mark keeps U+FEFF.
std::string decode_body_bytes(std::string_view bytes, std::string_view charset);

}  // namespace orvane_mime
