#pragma once
// Number arguments of the agent commands and tools.

#include "store/json_util.h"

namespace orvane {

// A JSON number as a signed 64-bit integer, a fraction cut toward zero. A
// value beyond that range pins to its nearest end instead of wrapping
// around, so a range check refuses it; anything that is not a number is 0.
long long whole_number(const json& value);

// The "limit" of the agent listings: a number held within 1..500; 100 when
// absent or not a number.
int list_limit(const json& args);

}  // namespace orvane
