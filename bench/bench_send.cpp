// Sending through the engine on the test harness's peers (testing/peers):
// its submission server takes the mail, Dovecot the copy in Sent.
//
//   BM_SendToSendResult: the send command, from its call to the
//     send_result event of its queue pass (one message, composed,
//     submitted over SMTP, a copy appended to Sent and one stored).
//   BM_DrainHundredQueuedSends: 100 sends queued at once, then queue
//     passes until the queue is empty; msgs_per_s counts messages sent.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_peers.h"
#include "runtime/engine.h"
#include "store/base/ids.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kQueued = 100;

// One engine with one account whose mail goes to the harness's servers.
struct Setup {
  bench::Peers peers;
  fs::path dir;
  std::unique_ptr<Engine> engine;
  std::string account_id = "acc-bench";
  Clock::time_point last_send_result;
  int sent = 0;

  bool start() {
    if (!peers.start()) return false;
    dir = fs::temp_directory_path() / ("orvane-bench-send-" + std::to_string(getpid()));
    fs::create_directories(dir);
    setenv("ORVANE_VAULT_FILE", (dir / "credentials.vault").c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", (dir / "test.keychain").c_str(), 1);
    if (system_keychain_create((dir / "test.keychain").string()) != 0) return false;
    engine = std::make_unique<Engine>((dir / "engine.db").string());
    Account a;
    a.id = account_id;
    a.email = "bench@example.test";
    a.username = "t-bench-" + std::to_string(getpid());  // Dovecot's password for "t-" users
    a.imap_host = "127.0.0.1";
    a.imap_port = std::stoi(peers.env["IMAP_PORT"]);
    a.imap_tls = false;
    a.smtp_host = "127.0.0.1";
    a.smtp_port = std::stoi(peers.env["SMTP_PORT_PLAIN"]);
    a.smtp_tls = false;
    a.provider_profile = "selfhosted";
    std::string err;
    if (!engine->store.add_account(a, err)) return false;
    if (!keychain_set("orvane.password", account_id, "testpw").ok) return false;
    engine->event_sink = [this](const json& e) {
      if (e.value("event", "") == "send_result" && e["data"].value("result", "") == "sent") {
        last_send_result = Clock::now();
        ++sent;
      }
    };
    return true;
  }
  ~Setup() {
    engine.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  json draft() {
    return json{{"account_id", account_id},
                {"to", "reader-" + make_id("r") + "@example.test"},
                {"subject", "Benchmark"},
                {"body_text", "A short message of a few words.\n"}};
  }
};

Setup* setup() {
  static std::unique_ptr<Setup> s = [] {
    auto made = std::make_unique<Setup>();
    return made->start() ? std::move(made) : nullptr;
  }();
  return s.get();
}

void BM_SendToSendResult(benchmark::State& state) {
  Setup* s = setup();
  if (!s) return state.SkipWithError("the peers or the engine could not be set up");
  for (auto _ : state) {
    int before = s->sent;
    Clock::time_point start = Clock::now();
    json reply = s->engine->handle(json{{"id", "b"}, {"cmd", "send"}, {"args", s->draft()}});
    if (s->sent != before + 1) return state.SkipWithError(("send failed: " + reply.dump()).c_str());
    state.SetIterationTime(std::chrono::duration<double>(s->last_send_result - start).count());
  }
}
BENCHMARK(BM_SendToSendResult)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_DrainHundredQueuedSends(benchmark::State& state) {
  Setup* s = setup();
  if (!s) return state.SkipWithError("the peers or the engine could not be set up");
  int64_t drained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kQueued; ++i) {
      QueueItem q;
      q.id = make_id("op");
      q.account_id = s->account_id;
      q.kind = "send";
      json d = s->draft();
      d["message_id"] = make_id("msg") + "@example.test";
      q.payload_json = d.dump();
      s->engine->store.enqueue(q);
    }
    int before = s->sent;
    state.ResumeTiming();
    while (!s->engine->store.queue_list("").empty()) s->engine->process_queue_once();
    if (s->sent != before + kQueued) return state.SkipWithError("a queued send did not go out");
    drained += kQueued;
  }
  state.counters["msgs_per_s"] = benchmark::Counter(static_cast<double>(drained), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrainHundredQueuedSends)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
