#pragma once
// Ids: a prefix, "-", and lower-case hex digits.

#include <string>

namespace orvane {

// The hex digits of two draws from one process-wide generator, each
// written without leading zeros: 2 to 32 digits, nothing else in them.
// Every id that leaves the machine (a Message-ID, a MIME boundary, an
// event's or a card's UID, a resource's name on a server) is made so.
std::string make_id(const std::string& prefix);

// 32 digits: 16 of the creation time in microseconds, then 16 drawn from
// the same generator. Rows of the store's large tables made one after
// another then sit side by side in the indexes keyed by their id. Only
// for ids that stay in the store: they tell when they were made. Both
// kinds, and older ids, are read alike, as opaque text.
std::string make_row_id(const std::string& prefix);

}  // namespace orvane
