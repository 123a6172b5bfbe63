#pragma once
// Message dates to epoch seconds: ISO 8601 texts the engine writes itself
// and RFC 5322 Date fields (with their many looser variants) as received.

#include <cstdint>
#include <string>

namespace orvane {

// Epoch seconds of a message date, or -1 when it can't be read.
int64_t date_epoch_strict(const std::string& text);

}  // namespace orvane
