#pragma once
// The page size of the agent listings.

#include "commands/arg_reader.h"

namespace orvane {

// The "limit" of the agent listings, held within 1..500; 100 when absent.
int list_limit(ArgReader& in);

}  // namespace orvane
