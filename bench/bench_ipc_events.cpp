// An event-emitting command as a client meets it while other clients have
// stopped reading: set_message_tags (which emits folder_changed) timed from
// its write on the engine program's socket to its reply, p50, p99 and the
// slowest call, with no other client and with 8 subscribers that never read
// a line. A subscriber the engine drops is replaced at once by a new one
// that also never reads, so 8 are stuck throughout; the count of
// replacements is reported. The message's folder path is 4 KiB long, so
// that each event is too, and a stuck subscriber's socket is full within
// some fifty calls: whatever a full one costs the caller happens often
// enough to show in p99.

#include <benchmark/benchmark.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/engine_daemon.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr const char* kAccount = "acc-events";
constexpr int kStuck = 8;
const std::string kFolder = "Lists/" + std::string(4096, 'f');

// The engine program on a store of one account with one message.
struct Daemon {
  TempDir home;
  EngineDaemon engine{home.path()};
  std::unique_ptr<EngineClient> client;
  std::string message_id;

  bool start() {
    std::filesystem::create_directories(engine.data_dir());
    {
      Store s(engine.db_path());
      std::string err;
      Account a;
      a.id = kAccount;
      a.email = "me@example.org";
      Folder f;
      f.account_id = kAccount;
      f.path = kFolder;
      Message m;
      m.account_id = kAccount;
      m.folder_path = kFolder;
      m.uid = 1;
      m.subject = "Tagged again and again";
      m.message_id = "<tags@events.example.com>";
      if (!s.add_account(a, err) || !s.upsert_folder(f) || !s.upsert_message(m, &message_id))
        return false;
    }
    if (!engine.start()) return false;
    client = std::make_unique<EngineClient>(engine);
    return true;
  }
};

Daemon& daemon() {
  static std::unique_ptr<Daemon> d = [] {
    auto started = std::make_unique<Daemon>();
    if (!started->start()) started->client.reset();
    return started;
  }();
  return *d;
}

// Connections that say hello, subscribe and then read nothing more. One
// that the engine ends (shut down by it) is replaced by a new one.
class StuckSubscribers {
 public:
  StuckSubscribers(const EngineDaemon& engine, int count) : engine_(engine) {
    for (int i = 0; i < count; ++i) slots_.push_back(connect());
    keeper_ = std::thread([this] { keep(); });
  }
  ~StuckSubscribers() {
    stop_ = true;
    keeper_.join();
  }
  int replaced() const { return replaced_; }

 private:
  std::unique_ptr<IpcClient> connect() {
    auto c = std::make_unique<IpcClient>(engine_.socket_path());
    c->handshake(engine_.token());
    c->send_json(json{{"id", "sub"}, {"cmd", "subscribe"}});
    // The snapshot, then the reply; events may come before either.
    while (std::optional<std::string> line = c->read_line(5000)) {
      if (line->find("\"id\":\"sub\"") != std::string::npos) break;
    }
    return c;
  }

  void keep() {
    while (!stop_) {
      std::vector<pollfd> ends;
      for (auto& c : slots_) ends.push_back(pollfd{c->fd(), POLLRDHUP, 0});
      poll(ends.data(), ends.size(), 10);
      for (size_t i = 0; i < ends.size(); ++i) {
        if (ends[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          slots_[i] = connect();
          ++replaced_;
        }
      }
    }
  }

  const EngineDaemon& engine_;
  std::vector<std::unique_ptr<IpcClient>> slots_;
  std::thread keeper_;
  std::atomic<bool> stop_{false};
  std::atomic<int> replaced_{0};
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void BM_SetMessageTags(benchmark::State& state) {
  Daemon& d = daemon();
  if (!d.client) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::unique_ptr<StuckSubscribers> stuck;
  if (state.range(0) > 0) stuck = std::make_unique<StuckSubscribers>(d.engine, state.range(0));
  std::vector<double> ms;
  bool add = true;
  for (auto _ : state) {
    json args{{"message_id", d.message_id}, {add ? "add" : "remove", json::array({"followed-up"})}};
    add = !add;
    Clock::time_point start = Clock::now();
    json reply = d.client->call("set_message_tags", args, 120000);
    ms.push_back(ms_since(start));
    if (!reply.value("ok", false)) {
      state.SkipWithError("set_message_tags failed");
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["max_ms"] = ms.back();
  if (stuck) state.counters["stuck_replaced"] = stuck->replaced();
}

BENCHMARK(BM_SetMessageTags)->ArgName("stuck")->Arg(0)->Arg(kStuck)->Iterations(300)->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
