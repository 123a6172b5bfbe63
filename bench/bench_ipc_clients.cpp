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
//   as a multiple of the line;
// - a large reply to a client that reads as fast as it can: list_drafts of
//   70 drafts of 100,000 bytes each (a 7 MB line), the time from the
//   request to the reply's last byte, p50 and p90 over the iterations;
// - the interface beside floods of connections that never say hello, or
//   connect and close without end: the time to the answer of its hello,
//   over five minutes of each (BM_InterfaceBesideFloods).
//
// ORVANE_BENCH_ENGINE runs them against another build of the engine
// (engine_under_test.h).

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
#include "engine_under_test.h"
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
double interface_status_ms(const EngineDaemon& engine,
                           IpcClient::Connect how = IpcClient::Connect::blocking) {
  const Clock::time_point start = Clock::now();
  IpcClient interface(engine.socket_path(), how);
  if (!interface.connected() || !interface.handshake(engine.token())) return -1;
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

// The interface beside a flood of connections that never complete a
// hello, for five minutes: 2,000 that send nothing, 2,000 that send one
// byte, 500 that send a hello's first bytes one at a time, each opened
// again as soon as the engine closes it (far more than the engine holds
// waiting for their hello, so that its backlog stays full), and a program
// that connects and closes without end. Once a second the interface
// connects without blocking, as docs/protocol.md tells a client to (a
// connect turned away because the backlog is full is tried again every
// few milliseconds), and says hello at once: how many of its connects
// were turned away at first (connect_retried) and how many never got
// through (connect_refused), how many of its hellos the engine closed
// unanswered, how many were answered, how many within 2 s, and the time
// from its first connect to the answer, p50, p99 and slowest. Each hello
// waits at most until the run's end (and 2 s at least), so that a run
// ends at its deadline.
void BM_InterfaceBesideFloods(benchmark::State& state) {
  RaisedDescriptorLimit limit(4096);
  if (!limit.raised()) {
    state.SkipWithError("the descriptor limit cannot be raised to 4096");
    return;
  }
  const struct {
    size_t count;
    SilentCrowd::Says says;
  } floods[] = {{2000, SilentCrowd::Says::nothing},
                {2000, SilentCrowd::Says::one_byte},
                {500, SilentCrowd::Says::slow_hello},
                {100, SilentCrowd::Says::closes_at_once}};
  const auto& flood = floods[state.range(0)];
  const auto lasting = std::chrono::seconds(state.range(1));
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (auto _ : state) {
    SilentCrowd crowd(engine.socket_path(), flood.count, flood.says);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::vector<double> ms;
    int tried = 0, connect_retried = 0, connect_refused = 0, closed_unanswered = 0;
    const Clock::time_point end = Clock::now() + lasting;
    for (Clock::time_point next = Clock::now(); next < end;) {
      std::this_thread::sleep_until(next);
      ++tried;
      const Clock::time_point start = Clock::now();
      // A hello waits for its answer (and its connect, turned away, is
      // tried again) until the run's end, and at least the 2 s it is
      // promised, so that the run ends at its deadline.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - start);
      const int wait_ms = static_cast<int>(std::max<int64_t>(2000, left.count()));
      IpcClient interface(engine.socket_path(), IpcClient::Connect::without_blocking,
                          std::chrono::milliseconds(wait_ms));
      if (interface.turned_away() > 0) ++connect_retried;
      if (!interface.connected()) {
        ++connect_refused;
      } else if (interface.handshake(engine.token(),
                                     std::max(1, wait_ms - static_cast<int>(ms_since(start))))) {
        ms.push_back(ms_since(start));
      } else if (ms_since(start) < wait_ms) {
        ++closed_unanswered;
      }
      // A hello that took longer than a second skips the tries it overlapped.
      next = std::max(next + std::chrono::seconds(1), Clock::now());
    }
    std::sort(ms.begin(), ms.end());
    state.counters["tried"] = tried;
    state.counters["connect_retried"] = connect_retried;
    state.counters["connect_refused"] = connect_refused;
    state.counters["closed_unanswered"] = closed_unanswered;
    state.counters["answered"] = static_cast<double>(ms.size());
    state.counters["within_2s"] =
        static_cast<double>(std::lower_bound(ms.begin(), ms.end(), 2000.0) - ms.begin());
    state.counters["p50_ms"] = ms.empty() ? -1 : ms[ms.size() / 2];
    state.counters["p99_ms"] = ms.empty() ? -1 : ms[ms.size() * 99 / 100];
    state.counters["max_ms"] = ms.empty() ? -1 : ms.back();
    state.counters["crowd_closed"] = static_cast<double>(crowd.closed());
  }
}
BENCHMARK(BM_InterfaceBesideFloods)
    ->ArgNames({"flood", "seconds"})
    ->Args({0, 300})
    ->Args({1, 300})
    ->Args({2, 300})
    ->Args({3, 300})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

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

void BM_LargeReply(benchmark::State& state) {
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  EngineClient client(engine);
  for (int i = 0; i < 70; ++i) {
    client.result("save_draft", {{"account_id", "acc-reply"},
                                 {"subject", "draft " + std::to_string(i)},
                                 {"body_text", std::string(100000, static_cast<char>('a' + i % 26))}});
  }
  std::vector<double> ms;
  size_t bytes = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    client.ipc().send_json(json{{"id", "list"}, {"cmd", "list_drafts"}});
    std::optional<std::string> line = client.ipc().read_line(60000);
    ms.push_back(ms_since(start));
    if (!line) {
      state.SkipWithError("no reply");
      return;
    }
    bytes = line->size();
  }
  std::sort(ms.begin(), ms.end());
  state.counters["reply_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}
BENCHMARK(BM_LargeReply)->Iterations(60)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
