#pragma once
// Charset conversion to UTF-8 for the engine's own header decoding, through
// iconv, with GB18030's four-byte codes read from kGb18030Segs. Nothing here
// fails: what cannot be converted becomes U+FFFD, and every result is UTF-8.

#include <string>

namespace orvane {

// data, declared in charset label, as UTF-8. The label is trimmed, lowercased
// and unquoted; the GB family goes through gb18030_to_utf8, a known set of
// other labels through iconv, and UTF-8, ASCII, empty and unknown labels are
// only repaired with utf8_sanitized.
std::string charset_to_utf8(const std::string& data, const std::string& charset);

// GB18030 (and so GBK and GB2312) bytes as UTF-8. Strict: at the first bytes
// that do not convert ok becomes false and the output stops before them.
// Lenient: such bytes become U+FFFD and ok stays true.
std::string gb18030_to_utf8(const std::string& bytes, bool strict, bool& ok);

}  // namespace orvane
