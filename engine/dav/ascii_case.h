#pragma once
// ASCII-only case mapping for the DAV text codecs: bytes other than the
// letters A-Z and a-z never change, so UTF-8 text passes through intact.

#include <string>

namespace orvane {

std::string ascii_lower(std::string s);
std::string ascii_upper(std::string s);

}  // namespace orvane
