#pragma once
// The display name a client shows for each sender address, learned from
// every stored From header: for each address, the name it was written with
// most often.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orvane {

// From (From header, date epoch) pairs: lower-case address to the name
// used on most messages; between equal counts the one seen on the newer
// message, then the first in byte order. Names that carry nothing (empty,
// over 120 bytes, an undecoded encoded word, not UTF-8, the address itself
// or its local part) are passed over, and so are addresses without "@" or
// with a space.
std::map<std::string, std::string> choose_sender_display_names(
    const std::vector<std::pair<std::string, int64_t>>& from_headers);

}  // namespace orvane
