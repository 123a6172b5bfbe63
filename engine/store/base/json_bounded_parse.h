#pragma once
// Reading a JSON text from outside with bounds on what it becomes: how deep
// it nests, how many values it holds, and the memory its tree takes,
// counted as it is read, so that a text that would pass a bound is
// refused before its tree is built.

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

#include "store/base/json_util.h"

namespace orvane {

struct JsonBounds {
  // Arrays and objects nested in each other, the outermost counting as 1.
  // Copying, comparing or writing a value recurses once per level, so a
  // deeper one taken from outside could exhaust the stack of whoever
  // handles it.
  int max_depth = 64;
  // Values of every kind: arrays, objects, texts, numbers, true, false and
  // null, members' values included.
  size_t max_values = std::numeric_limits<size_t>::max();
  // Told what the tree read so far takes, about, in bytes of memory, each
  // time it has grown by 64 KiB and once it is whole; returning false
  // stops the parse. Empty: no bound.
  std::function<bool(size_t bytes)> room;
};

// What json_parse_bounded made of a text.
enum class JsonParse { ok, invalid, too_deep, duplicate_key, too_many_values, no_room };

// Parses text into out within bounds.
// - too_many_values, no_room: the parse stopped where the bound was
//   reached; out holds what was read before, so that a request's "id",
//   written first, can be read.
// - too_deep: out holds the value with every container past the limit
//   left out (not looked into), so that its outer members can be read.
// - invalid: out is discarded. A text holding a NUL byte is invalid,
//   whatever comes before it.
// - duplicate_key: an object names one key twice, at any depth; the first
//   such key is in duplicate, and out holds the value with the later
//   member kept. Readers differ on which of the two counts, so a text that
//   one checks and another runs could mean two things.
// The first that applies in this order is told.
JsonParse json_parse_bounded(std::string_view text, const JsonBounds& bounds, json& out,
                             std::string* duplicate = nullptr);

}  // namespace orvane
