#pragma once
// Record ids: a prefix, "-", and 32 lower-case hex digits: 16 of the time
// of creation in microseconds, then 16 drawn from one process-wide
// generator. Ids stored before hold up to 32 random digits; both kinds are
// read alike, as opaque text.

#include <string>

namespace orvane {

std::string make_id(const std::string& prefix);

}  // namespace orvane
