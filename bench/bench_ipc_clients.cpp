// The engine program among many clients, driven through its socket:
//
// - the user's interface beside crowds: 512 clients that said hello and
//   idle, and 512 connections of a program without the token that never
//   say hello and are opened again as soon as the engine closes them; each
//   iteration connects, says hello and asks for status: the time to the
//   status, p50 and slowest (the interface is to be answered within a
//   second);
// - 511 clients that each send a 1 MiB line at once, and the interface
//   asking for status meanwhile: the engine's peak memory over what it held
//   before, the time to the status, and how many lines were refused for the
//   bound on what all clients hold together;
// - one line of 63 MiB: the engine's peak memory over what it held before,
//   as a multiple of the line.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon/descriptor_limit.h"
#include "daemon/engine_daemon.h"
#include "daemon/silent_crowd.h"
#include "process_stats.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Connects, says hello and asks for status; the time it took, or a
// negative one when it was not answered.
double interface_status_ms(const EngineDaemon& engine) {
  const Clock::time_point start = Clock::now();
  IpcClient interface(engine.socket_path());
  if (!interface.handshake(engine.token())) return -1;
  interface.send_json(json{{"id", "s"}, {"cmd", "status"}});
  if (interface.read_json(60000).value("id", "") != "s") return -1;
  return ms_since(start);
}

void BM_InterfaceBesideCrowds(benchmark::State& state) {
  RaisedDescriptorLimit limit(4096);
  if (!limit.raised()) {
    state.SkipWithError("the descriptor limit cannot be raised to 4096");
    return;
  }
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::vector<std::unique_ptr<IpcClient>> idle;
  for (int i = 0; i < 512; ++i) {
    idle.push_back(std::make_unique<IpcClient>(engine.socket_path()));
    idle.back()->handshake(engine.token());
  }
  SilentCrowd crowd(engine.socket_path(), 512);
  while (crowd.closed() < 512) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::vector<double> ms;
  for (auto _ : state) {
    const double took = interface_status_ms(engine);
    if (took < 0) {
      state.SkipWithError("the interface was not answered");
      return;
    }
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["max_ms"] = ms.back();
  state.counters["crowd_closed"] = static_cast<double>(crowd.closed());
}
BENCHMARK(BM_InterfaceBesideCrowds)->Iterations(50)->Unit(benchmark::kMillisecond);

// A request line of about `bytes`: status, whose arguments carry a long
// text it does not read.
std::string long_status_line(size_t bytes) {
  return json{{"id", "long"}, {"cmd", "status"}, {"args", {{"pad", std::string(bytes, 'p')}}}}.dump() +
         "\n";
}

void BM_ManyClientsSendLongLines(benchmark::State& state) {
  RaisedDescriptorLimit limit(4096);
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const size_t clients = static_cast<size_t>(state.range(0));
  const std::string line = long_status_line(1 << 20);
  for (auto _ : state) {
    std::vector<std::unique_ptr<IpcClient>> senders;
    for (size_t i = 0; i < clients; ++i) {
      senders.push_back(std::make_unique<IpcClient>(engine.socket_path()));
      senders.back()->handshake(engine.token());
    }
    const double before = bench::status_mib(engine.pid(), "VmRSS");
    std::atomic<int> refused{0};
    std::vector<std::thread> writers;
    for (auto& sender : senders) {
      writers.emplace_back([&sender, &line, &refused] {
        sender->write_raw(line);
        json reply = sender->read_json(120000);
        if (!reply.value("ok", false)) ++refused;
      });
    }
    state.counters["status_ms"] = interface_status_ms(engine);
    for (std::thread& w : writers) w.join();
    state.counters["peak_over_rest_mib"] = bench::status_mib(engine.pid(), "VmHWM") - before;
    state.counters["refused"] = refused.load();
  }
}
BENCHMARK(BM_ManyClientsSendLongLines)->Arg(511)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_OneLongLine(benchmark::State& state) {
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const std::string line = long_status_line(63 << 20);
  for (auto _ : state) {
    IpcClient client(engine.socket_path());
    client.handshake(engine.token());
    const double before = bench::status_mib(engine.pid(), "VmRSS");
    client.write_raw(line);
    if (client.read_json(120000).value("id", "") != "long") {
      state.SkipWithError("the long line was not answered");
      return;
    }
    const double peak = bench::status_mib(engine.pid(), "VmHWM") - before;
    state.counters["peak_over_rest_mib"] = peak;
    state.counters["peak_per_line"] = peak / (static_cast<double>(line.size()) / (1 << 20));
  }
}
BENCHMARK(BM_OneLongLine)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
