/*
 * Wraps the C library's time calls in 64-bit epoch seconds and UTC; now_iso formats what now_epoch
 * and gmtime_utc give it.
 */
#include "store/base/clock.h"

#include <sys/time.h>

namespace orvane {

int64_t now_epoch() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec);
}

int64_t timegm_utc(std::tm* t) { return static_cast<int64_t>(timegm(t)); }

void gmtime_utc(int64_t t, std::tm& out) {
  time_t tt = static_cast<time_t>(t);
  gmtime_r(&tt, &out);
}

std::string now_iso() {
  std::tm tm{};
  gmtime_utc(now_epoch(), tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace orvane
