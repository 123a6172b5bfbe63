// The reading commands as a client meets them: each request timed from
// its write on the engine program's socket to its reply, p50 and p99, on
// one account of 100,000 messages. list_messages' first page and a page
// 100 pages deep (by offset and by cursor), get_message of random
// messages, and search for a common word, a rare one, a Chinese pair and
// a sender filter.
//
// The store is built once and kept for later runs:
// $ORVANE_BENCH_DATA/store-100k-read.db, /work/bench-data by default.
// 60% of the messages are in INBOX, the rest in four other folders; 15%
// are in Chinese.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "daemon/engine_daemon.h"
#include "kept_store.h"
#include "mail_corpus.h"
#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kPage = 50;
constexpr const char* kAccount = "acc-read";
const char* const kFolders[] = {"INBOX", "Archive", "Sent", "Lists/dev", "Receipts"};
constexpr const char* kRareWord = "quillfeather";  // in 1% of the messages
constexpr const char* kCjkPair = "预算";           // in the Chinese ones, often

std::string db_path() { return bench::kept_store_path("store-100k-read.db"); }

Message synthetic(int n, int64_t uid) {
  bench_mail::Writer w(static_cast<uint32_t>(n) * 2654435761u);
  const bool chinese = n % 100 < 15;
  Message m;
  m.account_id = kAccount;
  m.folder_path = n % 10 < 6 ? kFolders[0] : kFolders[1 + n % 4];
  m.uid = uid;
  m.subject = chinese ? w.prose(bench_mail::kChinese, 18, " ", "") : w.prose(bench_mail::kLatin, 40, " ");
  m.body_text = chinese ? w.prose(bench_mail::kChinese, 900, "\n", "") : w.prose(bench_mail::kLatin, 1500, "\n");
  if (n % 100 == 37) m.body_text += std::string(" ") + kRareWord;
  m.from = "Sender " + std::to_string(n % 2000) + " <sender" + std::to_string(n % 2000) + "@example.com>";
  m.to = "me@example.org";
  std::tm t{};
  // Ten messages share each date, so pages cut through runs of equal dates.
  gmtime_utc(1600000000 + (n / 10) * 600, t);
  char date[40];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &t);
  m.date_iso = date;
  m.message_id = "<" + std::to_string(n) + "@read.example.com>";
  m.seen = n % 5 != 0;
  return m;
}

void build(const std::string& path) {
  bench::reset_kept_store(path);
  Store s(path);
  std::string err;
  Account a;
  a.id = kAccount;
  a.email = "me@example.org";
  s.add_account(a, err);
  for (const char* name : kFolders) {
    Folder f;
    f.account_id = kAccount;
    f.path = name;
    s.upsert_folder(f);
  }
  for (int n = 0; n < kMessages;) {
    s.begin_transaction();
    for (int i = 0; i < 2000 && n < kMessages; ++i, ++n) s.upsert_message(synthetic(n, n + 1));
    s.commit_transaction();
  }
  while (s.backfill_participants_chunk(2000) > 0) {
  }
  bench::mark_kept_store_built(s, std::to_string(kMessages));
}

// The engine program on the built store, with a HOME of its own; one
// authenticated client.
struct Daemon {
  TempDir home;
  EngineDaemon engine{home.path(), {"--db", db_path()}};
  std::unique_ptr<EngineClient> client;

  bool ready() const { return client != nullptr; }

  // The result of one command; null when it failed.
  json call(const std::string& cmd, const json& args) {
    json reply = client->call(cmd, args);
    return reply.is_object() && reply.value("ok", false) ? reply["result"] : json();
  }
};

Daemon& daemon() {
  static std::unique_ptr<Daemon> d = [] {
    if (!bench::kept_store_built(db_path(), std::to_string(kMessages))) build(db_path());
    auto started = std::make_unique<Daemon>();
    if (started->engine.start()) started->client = std::make_unique<EngineClient>(started->engine);
    return started;
  }();
  return *d;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times each call of next_args' command and reports p50 and p99.
void run_calls(benchmark::State& state, const std::string& cmd,
               const std::function<json()>& next_args, size_t want_count) {
  Daemon& d = daemon();
  if (!d.ready()) {
    state.SkipWithError("engine did not start");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    json args = next_args();
    Clock::time_point start = Clock::now();
    json result = d.call(cmd, args);
    ms.push_back(ms_since(start));
    const size_t got = result.contains("messages") ? result["messages"].size() : result.is_object();
    if (result.is_null() || got < want_count) {
      state.SkipWithError((cmd + " gave a short or failed answer").c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

json base() { return json{{"account_id", kAccount}, {"limit", kPage}}; }

void BM_ListFirstPage(benchmark::State& state) {
  run_calls(state, "list_messages", [] { return base(); }, kPage);
}

void BM_ListDeepByOffset(benchmark::State& state) {
  run_calls(state, "list_messages", [] {
    json a = base();
    a["offset"] = 100 * kPage;
    return a;
  }, kPage);
}

// The cursor after the last message of page 100, as a client paging down
// would hold it.
void BM_ListDeepByCursor(benchmark::State& state) {
  json deep = base();
  deep["offset"] = 100 * kPage - 1;
  deep["limit"] = 1;
  json last = daemon().call("list_messages", deep);
  if (last.is_null() || last["messages"].empty()) {
    state.SkipWithError("no page 100");
    return;
  }
  const std::string id = last["messages"][0]["id"];
  Store s(db_path());
  Statement st(s.db, "SELECT date_epoch FROM messages WHERE id=?");
  st.bind_all(id);
  const int64_t epoch = st.next_row() ? st.int64(0) : 0;
  run_calls(state, "list_messages", [&] {
    json a = base();
    a["before_id"] = id;
    a["before_epoch"] = epoch;
    return a;
  }, kPage);
}

void BM_GetMessage(benchmark::State& state) {
  std::vector<std::string> ids;
  {
    Store s(db_path());
    Statement st(s.db, "SELECT id FROM messages ORDER BY random() LIMIT 2000");
    while (st.next_row()) ids.push_back(st.text(0));
  }
  size_t i = 0;
  run_calls(state, "get_message", [&] { return json{{"message_id", ids[i++ % ids.size()]}}; }, 1);
}

void BM_Search(benchmark::State& state, json query) {
  run_calls(state, "search", [&] {
    json a = base();
    a.update(query);
    return a;
  }, 1);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  auto timed = [](benchmark::internal::Benchmark* b) {
    b->Iterations(1000)->Unit(benchmark::kMillisecond);
  };
  timed(benchmark::RegisterBenchmark("BM_ListFirstPage", BM_ListFirstPage));
  timed(benchmark::RegisterBenchmark("BM_ListDeep/offset_5000", BM_ListDeepByOffset));
  timed(benchmark::RegisterBenchmark("BM_ListDeep/cursor_5000", BM_ListDeepByCursor));
  timed(benchmark::RegisterBenchmark("BM_GetMessage", BM_GetMessage));
  const std::pair<const char*, json> searches[] = {
      {"common_word", {{"query", "budget"}}},
      {"rare_word", {{"query", kRareWord}}},
      {"cjk_pair", {{"query", kCjkPair}}},
      {"from_filter", {{"from", "sender17@"}}},
  };
  for (const auto& [name, query] : searches) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + name).c_str(), BM_Search, query)
        ->Iterations(200)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
