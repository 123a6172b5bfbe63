// Message store at scale: upsert throughput into a folder already holding
// 10k and 100k messages, keyset page latency near the top and at the bottom
// of a 100k folder, and the cost of a flag change and of a delete at both
// sizes.
//
// Upserts are grouped 500 to a transaction, as a sync writing a batch of
// fetched messages would; ungrouped, every upsert waits for the disk.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"

namespace {

using orvane::Message;
using orvane::Store;

constexpr int kBatch = 500;
constexpr int kPageSize = 20;

// A mail-like message: a text body of about 2 KB, its HTML form, a sender
// and three recipients. Dates move forward with the UID, as new mail does.
Message synthetic(int64_t uid) {
  static const char* const kWords[] = {
      "meeting", "report", "quarter", "budget", "team",    "review", "project",  "schedule",
      "update",  "client", "invoice", "draft",  "please",  "thanks", "attached", "tomorrow",
      "the",     "and",    "for",     "with",   "regards", "about",  "release",  "deadline",
  };
  std::mt19937 rng(static_cast<uint32_t>(uid));
  std::string text;
  while (text.size() < 2048) {
    text += kWords[rng() % std::size(kWords)];
    text += rng() % 12 == 0 ? ".\n" : " ";
  }
  Message m;
  m.account_id = "acc-bench";
  m.folder_path = "INBOX";
  m.uid = uid;
  m.subject = std::string("Re: ") + kWords[rng() % std::size(kWords)] + " " + std::to_string(uid);
  m.from = "Sender " + std::to_string(uid % 300) + " <sender" + std::to_string(uid % 300) +
           "@example.com>";
  m.to = "me@example.org, Team <team@example.org>";
  m.cc = "boss" + std::to_string(uid % 7) + "@example.org";
  int64_t epoch = 1600000000 + uid * 60;
  std::tm t{};
  orvane::gmtime_utc(epoch, t);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &t);
  m.date_iso = date;
  m.body_text = text;
  m.body_html = "<html><body><p>" + text + "</p></body></html>";
  m.message_id = "<" + std::to_string(uid) + "@bench.example.com>";
  m.seen = uid % 3 == 0;
  return m;
}

// Stores with n messages already in INBOX, built once per size.
struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  int64_t next_uid = 1;
};

std::map<int, Fixture> built;

Fixture& fixture(int n) {
  Fixture& f = built[n];
  if (f.store) return f;
  f.dir = std::filesystem::temp_directory_path() / ("orvane-bench-" + std::to_string(n));
  std::filesystem::remove_all(f.dir);
  std::filesystem::create_directories(f.dir);
  f.store = std::make_unique<Store>((f.dir / "bench.db").string());
  std::string err;
  orvane::Account a;
  a.id = "acc-bench";
  a.email = "me@example.org";
  f.store->add_account(a, err);
  orvane::Folder inbox;
  inbox.account_id = "acc-bench";
  inbox.path = "INBOX";
  f.store->upsert_folder(inbox);
  while (f.next_uid <= n) {
    f.store->begin_transaction();
    for (int i = 0; i < kBatch && f.next_uid <= n; ++i)
      f.store->upsert_message(synthetic(f.next_uid++));
    f.store->commit_transaction();
  }
  return f;
}

void BM_Upsert(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int in_batch = 0;
  f.store->begin_transaction();
  for (auto _ : state) {
    state.PauseTiming();
    Message m = synthetic(f.next_uid++);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->upsert_message(m));
    if (++in_batch == kBatch) {
      f.store->commit_transaction();
      f.store->begin_transaction();
      in_batch = 0;
    }
  }
  f.store->commit_transaction();
  state.SetItemsProcessed(state.iterations());
  state.counters["folder_rows"] = static_cast<double>(f.next_uid - 1);
}
BENCHMARK(BM_Upsert)->Arg(10000)->Arg(100000)->Iterations(5000)->Unit(benchmark::kMicrosecond);

// One page of kPageSize heads after `page` full pages of a 100k folder.
void BM_KeysetPage(benchmark::State& state) {
  Fixture& f = fixture(100000);
  int64_t before_epoch = 0;
  std::string before_id;
  if (state.range(0) > 0) {
    orvane::Statement st(f.store->db,
                         "SELECT date_epoch,id FROM messages ORDER BY date_epoch DESC, id DESC "
                         "LIMIT 1 OFFSET ?");
    st.bind_all(state.range(0) * kPageSize - 1);
    if (st.next_row()) {
      before_epoch = st.int64(0);
      before_id = st.text(1);
    }
  }
  for (auto _ : state) {
    auto page = f.store->list_message_heads_cursor("acc-bench", "INBOX", before_epoch, before_id,
                                                   kPageSize, nullptr);
    if (page.size() != kPageSize) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_KeysetPage)->Arg(0)->Arg(50)->Arg(4999)->Unit(benchmark::kMicrosecond);

// A flag change in a folder of 10k and of 100k messages: it moves the
// folder's counts without recounting the folder.
void BM_SetFlags(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  Message m;
  f.store->get_message_by_uid("acc-bench", "INBOX", 5000, m);
  bool seen = m.seen;
  for (auto _ : state) {
    seen = !seen;
    benchmark::DoNotOptimize(f.store->set_flags(m.id, seen, false, false, false, false));
  }
}
BENCHMARK(BM_SetFlags)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// Deleting one message of a folder of 10k and of 100k messages, as a sync
// does for every message gone from the server.
void BM_DeleteMessage(benchmark::State& state) {
  Fixture& f = fixture(static_cast<int>(state.range(0)));
  int64_t uid = 10;
  for (auto _ : state) {
    state.PauseTiming();
    Message m;
    f.store->get_message_by_uid("acc-bench", "INBOX", uid++, m);
    state.ResumeTiming();
    benchmark::DoNotOptimize(f.store->delete_message_local(m.id));
  }
}
BENCHMARK(BM_DeleteMessage)
    ->Arg(10000)
    ->Arg(100000)
    ->Iterations(500)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [n, f] : built) {
    f.store.reset();
    std::filesystem::remove_all(f.dir);
  }
  return 0;
}
