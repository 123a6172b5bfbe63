#pragma once
// MIME header parameters (RFC 2045) with RFC 2231 continuations, charsets
// and percent-encoding, as mailers actually write them.

#include <optional>
#include <string>
#include <string_view>

namespace orvane_mime {

// The parameter called name (lowercase) of an unfolded header value, as
// UTF-8 text: numbered sections win over an extended "name*" value, which
// wins over a plain one; plain values may hold RFC 2047 encoded words.
// Nothing when the value has no such parameter.
std::optional<std::string> param_value(std::string_view value, std::string_view name);

}  // namespace orvane_mime
