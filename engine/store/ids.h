#pragma once
// Record ids: a prefix, "-", and up to 32 lower-case hex digits drawn from
// one process-wide generator.

#include <string>

namespace orvane {

std::string make_id(const std::string& prefix);

}  // namespace orvane
