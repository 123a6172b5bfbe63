/*
 * Reads a listing's page size; a given 0 becomes 1, 9000 becomes 500.
 */
#include "agent/agent_args.h"

#include <algorithm>
#include <cstdint>

namespace orvane {

int list_limit(ArgReader& in) {
  return static_cast<int>(std::clamp<int64_t>(in.integer<int64_t>("limit", 100), 1, 500));
}

}  // namespace orvane
