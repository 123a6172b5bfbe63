#include "store/base/ids.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>
#include <random>

namespace orvane {

namespace {

struct IdGenerator {
  std::mutex mu;  // guards engine
  std::mt19937_64 engine;

  IdGenerator()
      : engine(static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
               static_cast<uint64_t>(getpid())) {}
};

IdGenerator& generator() {
  static IdGenerator g;  // seeded once, on the first call of the process
  return g;
}

}  // namespace

std::string make_id(const std::string& prefix) {
  IdGenerator& g = generator();
  uint64_t a, b;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    a = g.engine();
    b = g.engine();
  }
  char hex[40];
  int n = std::snprintf(hex, sizeof hex, "%" PRIx64 "%" PRIx64, a, b);
  return prefix + "-" + std::string(hex, static_cast<size_t>(n));
}

std::string make_row_id(const std::string& prefix) {
  IdGenerator& g = generator();
  uint64_t random;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    random = g.engine();
  }
  // An insert then writes to the last pages of those indexes instead of
  // one page picked at random among all of them, which at a million rows
  // is rarely in the cache.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  char hex[40];
  int n = std::snprintf(hex, sizeof hex, "%016" PRIx64 "%016" PRIx64,
                        static_cast<uint64_t>(micros), random);
  return prefix + "-" + std::string(hex, static_cast<size_t>(n));
}

}  // namespace orvane
