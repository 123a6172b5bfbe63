#pragma once
// The engine program the benchmarks that drive it start: the one built
// beside them, or the one ORVANE_BENCH_ENGINE names, so that the same
// benchmark measures the build before a change beside the build after it.
//
//   ORVANE_BENCH_ENGINE=/path/to/before/orvane_engine bench/bench_ipc_clients

#include <cstdlib>

#include "daemon/engine_daemon.h"

namespace orvane::bench {

inline const bool kEngineChosen = [] {
  const char* path = std::getenv("ORVANE_BENCH_ENGINE");
  if (path != nullptr && *path != '\0') EngineDaemon::use_program(path);
  return true;
}();

}  // namespace orvane::bench
