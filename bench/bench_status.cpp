// The "status" command on a database of 200 MiB (five accounts, mail of
// mixed size until the file holds 200 MiB), asked by 1 and by 10 callers at
// once through the engine's dispatcher; p50 and p99 of each call.
//
// Two cases each: as the engine runs (the integrity verdict found at start
// and again at most once a minute), and with a new check started whenever
// the last one ends, so that one always runs beside the callers.
//
// The store is built once and kept for later runs:
// $ORVANE_BENCH_DATA/store-200mb.db, /work/bench-data by default.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kept_store.h"
#include "runtime/engine.h"
#include "store/sql.h"
#include "store/store.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr uintmax_t kTargetBytes = 200ull << 20;  // of the database file itself
constexpr int kAccounts = 5;
constexpr int kBatch = 1000;
constexpr int kCallsPerCaller = 400;

std::string db_path() { return bench::kept_store_path("store-200mb.db"); }

uintmax_t bytes_of(const std::string& path) {
  std::error_code ec;
  uintmax_t n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

Message synthetic(int64_t n, std::mt19937& rng) {
  static const char* const kWords[] = {"budget", "review",  "release", "meeting", "schedule", "notes",
                                       "quarter", "invoice", "travel",  "family",  "project",  "draft"};
  std::string text;
  size_t length = 400 + rng() % 4000;
  while (text.size() < length) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 10 == 0 ? ".\n" : " ";
  }
  Message m;
  m.account_id = "acc-" + std::to_string(n % kAccounts);
  m.folder_path = "INBOX";
  m.uid = n / kAccounts + 1;
  m.subject = "Message " + std::to_string(n);
  m.from = "Sender <sender" + std::to_string(n % 500) + "@example.com>";
  m.to = "me@example.org";
  m.date_iso = "Mon, 14 Dec 2026 09:00:00 +0000";
  m.body_text = text;
  m.body_html = "<html><body><p>" + text + "</p></body></html>";
  m.message_id = "<" + std::to_string(n) + "@status.example.com>";
  return m;
}

void build(const std::string& path) {
  bench::reset_kept_store(path);
  Store s(path);
  std::string err;
  for (int a = 0; a < kAccounts; ++a) {
    Account account;
    account.id = "acc-" + std::to_string(a);
    account.email = "me" + std::to_string(a) + "@example.org";
    s.add_account(account, err);
    Folder f;
    f.account_id = account.id;
    f.path = "INBOX";
    s.upsert_folder(f);
  }
  std::mt19937 rng(11);
  for (int64_t n = 0; bytes_of(path) < kTargetBytes;) {
    s.begin_transaction();
    for (int i = 0; i < kBatch; ++i, ++n) s.upsert_message(synthetic(n, rng));
    s.commit_transaction();
  }
  bench::mark_kept_store_built(s, "200MiB");
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)", err);
}

const std::string& store_file() {
  static const std::string path = [] {
    std::string p = db_path();
    if (!bench::kept_store_built(p, "200MiB")) build(p);
    return p;
  }();
  return path;
}

void BM_Status(benchmark::State& state, bool checks_back_to_back) {
  const int callers = static_cast<int>(state.range(0));
  Engine engine(store_file());
  // Until the first check of the large store has ended, status says there
  // is no verdict yet; the replies measured here are those after it.
  for (int i = 0; i < 6000 && !engine.store_verdict(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (checks_back_to_back) engine.health_recheck_after = std::chrono::seconds(0);
  std::vector<double> ms;
  bool all_ok = true;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(callers);
    std::vector<int> failures(callers, 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        for (int i = 0; i < kCallsPerCaller; ++i) {
          Clock::time_point start = Clock::now();
          json reply = engine.handle(json{{"id", "s"}, {"cmd", "status"}});
          per[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          if (!reply.value("ok", false) || reply["result"]["accounts"].size() != kAccounts ||
              reply["result"]["healthy"] != true)
            ++failures[c];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int c = 0; c < callers; ++c) {
      ms.insert(ms.end(), per[c].begin(), per[c].end());
      if (failures[c] != 0) all_ok = false;
    }
  }
  if (!all_ok) {
    state.SkipWithError("a status reply was not a healthy one with every account");
    return;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  state.counters["db_MiB"] = static_cast<double>(bytes_of(store_file())) / (1 << 20);
}
BENCHMARK_CAPTURE(BM_Status, as_run, false)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Status, beside_a_check, true)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
