#pragma once
// Small byte-string helpers shared across the engine.

#include <string>

namespace orvane {

// s without leading and trailing blanks, tabs, line feeds and carriage
// returns (exactly these four bytes).
std::string trim(const std::string& s);

}  // namespace orvane
