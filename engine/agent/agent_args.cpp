#include "agent/agent_args.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvane {

long long whole_number(const json& value) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (!value.is_number_float()) return 0;
  double d = value.get<double>();
  if (std::isnan(d)) return 0;
  // 2^63 is exact as a double; anything at or past it does not fit.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<long long>(std::trunc(d));
}

int list_limit(const json& args) {
  constexpr long long kDefault = 100;
  long long limit = kDefault;
  if (args.is_object() && args.contains("limit") && args["limit"].is_number()) {
    limit = whole_number(args["limit"]);
  }
  return static_cast<int>(std::clamp(limit, 1LL, 500LL));
}

}  // namespace orvane
