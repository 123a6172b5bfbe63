// Queue passes over 500 queued flag changes of one folder on the harness's
// Dovecot (testing/peers), passes run until the queue is empty: items per
// second. Each round flips \Seen and \Flagged of every message, so every
// change is a real one.

#include <benchmark/benchmark.h>
#include <libetpan/libetpan.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "bench_peers.h"
#include "runtime/engine.h"
#include "store/base/ids.h"
#include "transport/system_keychain.h"
#include "transport/vault.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

constexpr int kMessages = 500;
constexpr const char* kAccount = "acc-bench";

// Constructed before main and so before the static Setup, which makes it the later of the two to
// be destroyed: the servers outlive the engine that talks to them.
bench::Peers peers;

struct Setup {
  std::string dir;
  std::unique_ptr<Engine> engine;
  std::vector<std::string> ids;  // store ids of the messages
};

// A Dovecot user with kMessages messages in INBOX, and an engine whose
// store holds them and the user's account and password.
Setup* setup() {
  static Setup s;
  // Both the benchmark and main's cleanup call this function. The flag is set before the work
  // begins, so the peers are started at most once.
  static bool tried = false;
  if (tried) return s.engine ? &s : nullptr;
  tried = true;
  if (!peers.start()) return nullptr;
  char tmpl[] = "/tmp/orvane-bench-queue-XXXXXX";
  if (!mkdtemp(tmpl)) return nullptr;
  s.dir = tmpl;
  setenv("ORVANE_VAULT_FILE", (s.dir + "/credentials.vault").c_str(), 1);
  setenv("ORVANE_KEYCHAIN_FILE", (s.dir + "/bench.keychain").c_str(), 1);
  if (system_keychain_create(s.dir + "/bench.keychain") != 0) return nullptr;

  // A missing IMAP_PORT reads as an empty string and becomes port 0, and the connect below then
  // fails.
  const int port = std::atoi(peers.env["IMAP_PORT"].c_str());
  std::random_device rd;
  // A random name for each run keeps the messages of earlier runs out of this INBOX.
  const std::string user = "t-bench-queue-" + std::to_string(rd());
  mailimap* server = mailimap_new(0, nullptr);
  // The two calls report success with different codes: connecting ends in the state that still
  // needs a login, and only the login gives plain MAILIMAP_NO_ERROR.
  if (mailimap_socket_connect(server, "127.0.0.1", port) != MAILIMAP_NO_ERROR_NON_AUTHENTICATED ||
      mailimap_login(server, user.c_str(), "testpw") != MAILIMAP_NO_ERROR)
    return nullptr;
  s.engine = std::make_unique<Engine>(s.dir + "/engine.db");
  Store& store = s.engine->store;
  Account a;
  a.id = kAccount;
  a.email = user + "@example.org";
  a.imap_host = "127.0.0.1";
  a.imap_port = port;
  a.imap_tls = false;
  a.username = user;
  std::string err;
  if (!store.add_account(a, err) || !keychain_set("orvane.password", kAccount, "testpw").ok)
    return nullptr;
  Folder inbox;
  inbox.account_id = kAccount;
  inbox.path = "INBOX";
  inbox.special_use = "\\Inbox";
  store.upsert_folder(inbox);
  for (int i = 0; i < kMessages; ++i) {
    const std::string message_id = "<q" + std::to_string(i) + "@bench.example>";
    const std::string raw = "From: a@example.org\r\nTo: b@example.org\r\nSubject: item " +
                            std::to_string(i) + "\r\nMessage-ID: " + message_id +
                            "\r\n\r\nbody\r\n";
    uint32_t validity = 0, uid = 0;
    // The append passes no flags, so the first round, which sets both, changes every message. It
    // also returns the UID the server assigned, which goes into the stored row so that the row and
    // the server's message match.
    if (mailimap_uidplus_append(server, "INBOX", nullptr, nullptr, raw.data(), raw.size(),
                                &validity, &uid) != MAILIMAP_NO_ERROR)
      return nullptr;
    Message m;
    m.account_id = kAccount;
    m.folder_path = "INBOX";
    m.uid = uid;
    m.message_id = message_id;
    m.subject = "item " + std::to_string(i);
    std::string id;
    if (!store.upsert_message(m, &id)) return nullptr;
    s.ids.push_back(id);
  }
  mailimap_logout(server);
  mailimap_free(server);
  return &s;
}

void BM_QueuePassFlagChanges(benchmark::State& state) {
  Setup* s = setup();
  if (!s) {
    state.SkipWithError("peers, or filling the server, failed");
    return;
  }
  Store& store = s->engine->store;
  bool on = true;
  for (auto _ : state) {
    // Filling the queue is left out of the measured time.
    state.PauseTiming();
    for (const std::string& id : s->ids) {
      QueueItem q;
      q.id = make_id("op");
      q.account_id = kAccount;
      q.kind = "set_flags";
      q.payload_json = json_dump_safe(json{{"flagged", on},
                                           {"folder", "INBOX"},
                                           {"message_id", id},
                                           {"seen", on}});
      store.enqueue(q);
    }
    // One pass need not empty the queue, so passes repeat until nothing is pending. The time
    // includes the listing of the queue before each pass.
    state.ResumeTiming();
    while (!store.queue_list("pending").empty()) s->engine->process_queue_once();
    state.PauseTiming();
    // The loop above watches only pending items; this looks at the queue without that filter, to
    // catch an item that stopped being pending but was not done.
    if (!store.queue_list("").empty()) state.SkipWithError("an item was not done");
    on = !on;
    // The timer has to be running when the loop comes round, because the library stops it itself
    // after the last iteration.
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
// Real time, because a pass spends part of its time waiting for the server, which CPU time would
// miss. Five rounds of 500 make 2,500 changes, with the flags going on, off, on, off, on.
BENCHMARK(BM_QueuePassFlagChanges)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // After a benchmark run this returns the same Setup again. The engine is destroyed first because
  // its database lies in the directory being removed.
  if (Setup* s = setup()) {
    s->engine.reset();
    fs::remove_all(s->dir);
  }
  return 0;
}
