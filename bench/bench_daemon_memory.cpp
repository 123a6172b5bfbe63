// The engine program's memory, its resident set as the kernel counts it.
//
// - Over a first day of use: at rest after its start, after a first sync
//   of 3,000 generated messages (about 76 MiB; 2,000 in INBOX, 1,000 in
//   Archive) from the test Dovecot, after four searches run at once from
//   four clients, and after 60 s of idling. Once idle it should hold no
//   more than 1.5 times what it held at rest plus the writer's configured
//   page cache (64 MiB): idle_within_limit is 1 when it does.
// - Lines that become many values: a 16 MiB line of empty arrays as the
//   arguments of status, of an agent call, and four such agent calls at
//   once: the peak over the engine's rest, and what it still holds over
//   its rest 6 s after (settled; the queue worker gives memory back every
//   5 s when idle).
// - Long lines from many clients: 8 clients sending a 40 MiB line each at
//   once (status, whose arguments carry a long text): the peak over the
//   rest, and what is held over it 6 s after they have left.
// - Memory back after a burst: 20 clients at once, each asking three times
//   in turn for one of three things: a status whose line is 20 MiB long, a
//   status whose line holds 400,000 values, an 8 MB reply (a message's
//   body); a line refused for load is sent again, as a client would. The
//   peak over the rest, and what is held over the rest 1, 5, 15, 30 and
//   60 s after the clients have gone; how many lines were sent again
//   (resent) and how many never passed (refused); back_within_64mib is 1
//   when at 60 s the engine holds no more than 64 MiB over its rest.
//
// Counters in MiB. None of these needs the test peers but the first.
// ORVANE_BENCH_ENGINE runs them against another build of the engine
// (engine_under_test.h).

#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_peers.h"
#include "daemon/engine_daemon.h"
#include "engine_under_test.h"
#include "imap_server_side.h"
#include "mail_corpus.h"
#include "process_stats.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace {

using namespace orvane;

constexpr int kInbox = 2000;
constexpr int kArchive = 1000;
constexpr double kWriterCacheMib = 64;  // the store connection's cache_size
constexpr const char* kAccount = "acc-memory";
const char* const kSearches[] = {"budget", "invoice", "预算", "deadline"};

bench::Peers peers;

void BM_DaemonMemory(benchmark::State& state) {
  if (!peers.start()) {
    state.SkipWithError("the test peers did not start");
    return;
  }
  const int port = std::atoi(peers.env["IMAP_PORT"].c_str());
  const std::string user = "t-bench-mem-" + std::to_string(std::random_device{}());
  {
    bench::ServerSide server(port, user);
    for (int n = 0; n < kInbox + kArchive && server.ok(); ++n)
      server.append(n < kInbox ? "INBOX" : "Archive", bench_mail::mixed_message(n), n % 3 != 0);
    if (!server.ok()) {
      state.SkipWithError("the mailbox could not be filled");
      return;
    }
  }

  TempDir home;
  const std::string data = home.file(".orvane");
  mkdir(data.c_str(), 0700);
  const std::map<std::string, std::string> vault_env = {
      {"ORVANE_VAULT_FILE", data + "/credentials.vault"},
      {"ORVANE_KEYCHAIN_FILE", home.file("bench.keychain")}};
  for (const auto& [key, value] : vault_env) setenv(key.c_str(), value.c_str(), 1);
  system_keychain_create(home.file("bench.keychain"));
  {
    Store store(data + "/engine.db");
    Account a;
    a.id = kAccount;
    a.email = user + "@example.org";
    a.imap_host = peers.env["IMAP_PLAIN_HOST"];  // no STARTTLS there
    a.imap_port = port;
    a.imap_tls = false;
    a.username = user;
    a.provider_profile = "selfhosted";
    std::string err;
    if (!store.add_account(a, err) || !keychain_set("orvane.password", kAccount, "testpw").ok) {
      state.SkipWithError("the account could not be stored");
      return;
    }
  }

  for (auto _ : state) {
    EngineDaemon daemon(home.path(), {}, vault_env);
    if (!daemon.start()) {
      state.SkipWithError("the engine did not start");
      return;
    }
    EngineClient client(daemon, true);
    auto rss = [&] { return bench::status_mib(daemon.pid(), "VmRSS"); };
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rest = rss();

    json receipt = client.result("start_sync", {{"account_id", kAccount}, {"background", false}});
    std::optional<json> done = client.wait_event("sync_finished", 600000, [&](const json& d) {
      return d["op_id"] == receipt["op_id"];
    });
    if (!done || (*done)["data"]["result"] != "succeeded") {
      const std::string why = "the first sync failed: " + (done ? (*done)["data"].dump() : "") +
                              "\n" + daemon.stderr_text();
      state.SkipWithError(why.c_str());
      return;
    }
    const double synced = rss();

    std::vector<std::thread> searches;
    for (const char* query : kSearches) {
      searches.emplace_back([&daemon, query] {
        EngineClient own(daemon);
        own.result("search", {{"account_id", kAccount}, {"query", query}});
      });
    }
    for (std::thread& t : searches) t.join();
    const double searched = rss();

    std::this_thread::sleep_for(std::chrono::seconds(60));
    const double idle = rss();

    sqlite3* db = nullptr;
    sqlite3_open_v2(daemon.db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    int64_t stored = 0;
    {
      Statement count(db, "SELECT COUNT(*) FROM messages");
      if (count.next_row()) stored = count.int64(0);
    }
    sqlite3_close(db);
    if (stored != kInbox + kArchive) {
      state.SkipWithError(("stored " + std::to_string(stored) + " messages").c_str());
      return;
    }
    state.counters["rest_mib"] = rest;
    state.counters["after_sync_mib"] = synced;
    state.counters["after_searches_mib"] = searched;
    state.counters["idle_mib"] = idle;
    state.counters["idle_limit_mib"] = 1.5 * rest + kWriterCacheMib;
    state.counters["idle_within_limit"] = idle <= 1.5 * rest + kWriterCacheMib ? 1 : 0;
  }
}
BENCHMARK(BM_DaemonMemory)->Iterations(1)->Unit(benchmark::kSecond);

// A request line of about `bytes` whose arguments are empty arrays; an
// agent call's when agent is set (its token known to no agent).
std::string many_values_line(size_t bytes, bool agent) {
  std::string pad = "[[]";
  pad.reserve(bytes + 16);
  while (pad.size() + 4 < bytes) pad += ",[]";
  pad += "]";
  if (!agent) return R"({"id":"many","cmd":"status","args":{"pad":)" + pad + "}}\n";
  return R"({"id":"many","cmd":"agent_call","args":{"token":"orva.0000","tool":"list_tools","args":{"pad":)" +
         pad + "}}}\n";
}

// Each client sends its line at once and reads the reply; the peak over
// the engine's rest before, and what it holds over that rest 6 s after the
// clients have gone.
void peak_and_settled(benchmark::State& state, size_t clients, const std::string& line) {
  TempDir home;
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  for (auto _ : state) {
    std::vector<std::unique_ptr<EngineClient>> senders;
    for (size_t i = 0; i < clients; ++i) senders.push_back(std::make_unique<EngineClient>(engine));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double rest = bench::status_mib(engine.pid(), "VmRSS");
    std::vector<std::thread> writers;
    int refused = 0;
    std::mutex mu;
    for (auto& sender : senders) {
      writers.emplace_back([&sender, &line, &refused, &mu] {
        sender->ipc().write_raw(line);
        json reply = sender->ipc().read_json(600000);
        std::lock_guard<std::mutex> lock(mu);
        if (!reply.value("ok", false)) ++refused;
      });
    }
    for (std::thread& w : writers) w.join();
    const double peak = bench::status_mib(engine.pid(), "VmHWM") - rest;
    senders.clear();
    std::this_thread::sleep_for(std::chrono::seconds(6));
    state.counters["peak_over_rest_mib"] = peak;
    state.counters["settled_over_rest_mib"] = bench::status_mib(engine.pid(), "VmRSS") - rest;
    state.counters["refused"] = refused;
    state.counters["line_mib"] = static_cast<double>(line.size()) / (1 << 20);
  }
}

void BM_StatusLineOfManyValues(benchmark::State& state) {
  peak_and_settled(state, 1, many_values_line(16u << 20, false));
}
BENCHMARK(BM_StatusLineOfManyValues)->Iterations(1)->Unit(benchmark::kSecond);

void BM_AgentCallsOfManyValues(benchmark::State& state) {
  peak_and_settled(state, static_cast<size_t>(state.range(0)), many_values_line(16u << 20, true));
}
BENCHMARK(BM_AgentCallsOfManyValues)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);

void BM_LongLinesAtOnce(benchmark::State& state) {
  const std::string line =
      json{{"id", "long"}, {"cmd", "status"}, {"args", {{"pad", std::string(40u << 20, 'p')}}}}.dump() +
      "\n";
  peak_and_settled(state, static_cast<size_t>(state.range(0)), line);
}
BENCHMARK(BM_LongLinesAtOnce)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);

// A status line holding `values` values: the request, its id, cmd, args
// and an array of empty arrays.
std::string status_line_of_values(size_t values) {
  std::string pad = "[[]";
  pad.reserve(values * 3);
  for (size_t i = 6; i < values; ++i) pad += ",[]";
  return R"({"id":"values","cmd":"status","args":{"pad":)" + pad + "]}}\n";
}

void BM_MemoryBackAfterABurst(benchmark::State& state) {
  constexpr int kClients = 20;
  constexpr int kRounds = 3;
  constexpr int kResends = 50;  // of one line refused for load
  TempDir home;
  const std::string data = home.file(".orvane");
  mkdir(data.c_str(), 0700);
  std::string message_id;
  {
    Store store(data + "/engine.db");
    Account a;
    a.id = "acc-burst";
    a.email = "burst@example.org";
    Folder f;
    f.account_id = a.id;
    f.path = "INBOX";
    Message m;
    m.account_id = a.id;
    m.folder_path = f.path;
    m.uid = 1;
    m.message_id = "<burst@example.org>";
    m.body_text = std::string(8u << 20, 'b');
    std::string err;
    if (!store.add_account(a, err) || !store.upsert_folder(f) || !store.upsert_message(m, &message_id)) {
      state.SkipWithError("the message could not be stored");
      return;
    }
  }
  EngineDaemon engine(home.path());
  if (!engine.start()) {
    state.SkipWithError("engine did not start");
    return;
  }
  const std::string long_line =
      json{{"id", "long"}, {"cmd", "status"}, {"args", {{"pad", std::string(20u << 20, 'p')}}}}.dump() + "\n";
  const std::string values_line = status_line_of_values(400000);
  const std::string reply_line =
      json{{"id", "reply"}, {"cmd", "get_message"}, {"args", {{"message_id", message_id}}}}.dump() + "\n";
  const std::string* lines[] = {&long_line, &values_line, &reply_line};
  auto over_rest = [&](double rest) { return bench::status_mib(engine.pid(), "VmRSS") - rest; };
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double rest = bench::status_mib(engine.pid(), "VmRSS");
    std::atomic<int> refused{0};
    std::atomic<int> resent{0};
    {
      // A line refused for the bound on what all clients hold is sent
      // again a moment later, as a client does with a retryable refusal,
      // on a connection of its own, since the refusal may close the one it
      // came on.
      std::vector<std::thread> askers;
      for (int i = 0; i < kClients; ++i) {
        askers.emplace_back([&, i] {
          for (int round = 0; round < kRounds; ++round) {
            for (int attempt = 0;; ++attempt) {
              IpcClient ipc(engine.socket_path());
              ipc.handshake(engine.token());
              ipc.write_raw(*lines[i % 3]);
              const json reply = ipc.read_json(600000);
              if (reply.is_object() && reply.value("ok", false)) break;
              const bool retryable = reply.is_object() && reply.contains("error") &&
                                     reply["error"].value("retryable", false);
              if (!retryable || attempt == kResends) {
                ++refused;
                break;
              }
              ++resent;
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
          }
        });
      }
      for (std::thread& t : askers) t.join();
    }
    state.counters["peak_over_rest_mib"] = bench::status_mib(engine.pid(), "VmHWM") - rest;
    int waited = 0;
    for (int at : {1, 5, 15, 30, 60}) {
      std::this_thread::sleep_for(std::chrono::seconds(at - waited));
      waited = at;
      state.counters["after_" + std::to_string(at) + "s_over_rest_mib"] = over_rest(rest);
    }
    state.counters["rest_mib"] = rest;
    state.counters["refused"] = refused.load();
    state.counters["resent"] = resent.load();
    state.counters["back_within_64mib"] = over_rest(rest) <= 64 ? 1 : 0;
  }
}
BENCHMARK(BM_MemoryBackAfterABurst)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
