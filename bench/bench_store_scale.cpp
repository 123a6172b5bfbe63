// One account of 1,000,000 messages: the engine's start-up (opening the
// store and every start-up repair, as the daemon does; also the first
// start after the store was built and the start after 20,000 messages
// were synced, as starts after a sync), search p50/p95 for a word in 1%
// of the messages, a two-character CJK term and a word in 17% of them,
// with and without the total (the first also in the large folder, the
// last in a small and a large folder, in the last 30 days and from one
// sender; and a search by sender alone), a listing page with its total, and the rate of upserts into the
// full store against the rate into an empty one.
//
// The store is built once and kept for later runs (building it takes
// minutes): $ORVANE_BENCH_DATA/store-1m.db, /work/bench-data by default.
// Ten folders, 15% of the messages in Chinese or Japanese text.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kept_store.h"
#include "message/header_backfill.h"
#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/store.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 1000000;
constexpr int kBatch = 2000;
constexpr int kPage = 50;
const char* const kFolders[] = {"INBOX",   "Archive", "Sent",     "Lists/dev", "Lists/ops",
                                "Receipts", "Travel",  "Projects", "Family",    "Old"};
constexpr const char* kWordOnePercent = "quillfeather";
constexpr const char* kWordSeventeen = "harborlight";
constexpr const char* kCjkTerm = "预算";  // planted in 1% of the messages

std::string db_path() { return bench::kept_store_path("store-1m.db"); }

std::vector<std::string> latin_words() {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi",
                                           "do", "pa", "qu", "ri", "sto", "ven", "mar", "el"};
  std::vector<std::string> out;
  std::mt19937 rng(7);
  for (int i = 0; i < 5000; ++i) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += kSyllables[rng() % std::size(kSyllables)];
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> cjk_chars() {
  static const char* const kChars =
      "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对"
      "着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又"
      "ありがとうございますのにはをたでしてかもなるよ";
  std::vector<std::string> out;
  for (size_t i = 0; kChars[i];) {
    unsigned char b = static_cast<unsigned char>(kChars[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    out.emplace_back(kChars + i, len);
    i += len;
  }
  return out;
}

size_t skewed(std::mt19937& rng, size_t n) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::min(n - 1, static_cast<size_t>(std::pow(static_cast<double>(n), u)) - 1);
}

// Message n is dated five minutes after message n - 1.
int64_t synthetic_epoch(int64_t n) { return 1300000000 + n * 300; }

Message synthetic(int64_t n, const std::string& folder, int64_t uid) {
  static const std::vector<std::string> latin = latin_words();
  static const std::vector<std::string> cjk = cjk_chars();
  std::mt19937 rng(static_cast<uint32_t>(n * 2654435761u));
  const bool is_cjk = rng() % 100 < 15;
  std::string text;
  while (text.size() < 1200) {
    if (is_cjk) {
      for (int k = 0; k < 3; ++k) text += cjk[skewed(rng, cjk.size())];
      text += rng() % 8 == 0 ? "。\n" : "，";
    } else {
      text += latin[skewed(rng, latin.size())];
      text += rng() % 12 == 0 ? ".\n" : " ";
    }
  }
  if (n % 100 == 37) text += std::string(" ") + kWordOnePercent;
  if (n % 100 < 17) text += std::string(" ") + kWordSeventeen;
  if (n % 100 == 61) text += std::string(" ") + kCjkTerm;
  Message m;
  m.account_id = "acc-scale";
  m.folder_path = folder;
  m.uid = uid;
  m.subject = (is_cjk ? "关于 " : "Re: ") + latin[skewed(rng, latin.size())] + " " + std::to_string(n);
  m.from = "Sender " + std::to_string(n % 3000) + " <sender" + std::to_string(n % 3000) +
           "@example.com>";
  m.to = "me@example.org";
  std::tm t{};
  gmtime_utc(synthetic_epoch(n), t);
  char date[40];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &t);
  m.date_iso = date;
  m.body_text = text;
  m.body_html = "<html><body><p>" + text + "</p></body></html>";
  m.message_id = "<" + std::to_string(n) + "@scale.example.com>";
  m.seen = n % 7 != 0;
  return m;
}

// Folder of message n: INBOX holds 60%, the rest share the other nine.
const char* folder_of(int64_t n) { return n % 10 < 6 ? kFolders[0] : kFolders[1 + n % 9]; }

// The benchmark's account, with the named folders.
void add_account(Store& s, const std::vector<const char*>& folders) {
  std::string err;
  Account a;
  a.id = "acc-scale";
  a.email = "me@example.org";
  s.add_account(a, err);
  for (const char* name : folders) {
    Folder f;
    f.account_id = a.id;
    f.path = name;
    f.special_use = std::string(name) == "Sent" ? "\\Sent" : "";
    s.upsert_folder(f);
  }
}

// Written as the daemon syncs: by a store whose start-up repairs ran.
void build(const std::string& path) {
  bench::reset_kept_store(path);
  Store s(path);
  s.mark_repairs_checked();
  add_account(s, {std::begin(kFolders), std::end(kFolders)});
  std::vector<int64_t> next_uid(std::size(kFolders), 1);
  Clock::time_point start = Clock::now();
  for (int64_t n = 0; n < kMessages;) {
    s.begin_transaction();
    for (int i = 0; i < kBatch && n < kMessages; ++i, ++n) {
      const char* folder = folder_of(n);
      size_t f = static_cast<size_t>(std::find_if(std::begin(kFolders), std::end(kFolders),
                                                  [&](const char* x) { return x == folder; }) -
                                     std::begin(kFolders));
      s.upsert_message(synthetic(n, folder, next_uid[f]++));
    }
    s.commit_transaction();
    if (n % 100000 == 0) {
      std::fprintf(stderr, "built %lld messages in %.0f s\n", static_cast<long long>(n),
                   std::chrono::duration<double>(Clock::now() - start).count());
    }
  }
  bench::mark_kept_store_built(s, std::to_string(kMessages));
  while (s.backfill_fts_seg_chunk(kBatch) > 0) {
  }
  while (s.backfill_participants_chunk(kBatch) > 0) {
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The first start after the store was built in this run, in ms: a start
// after a million messages were synced; -1 when the store was kept.
double first_start_after_build_ms = -1;

const std::string& store_file() {
  static const std::string path = [] {
    std::string p = db_path();
    const bool built = !bench::kept_store_built(p, std::to_string(kMessages));
    if (built) build(p);
    // One start first: a store new to the start-up repairs reads every row
    // once, as the first start of a new release does.
    Clock::time_point start = Clock::now();
    Engine warm(p);
    if (built) first_start_after_build_ms = ms_since(start);
    return p;
  }();
  return path;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

// The daemon's start: the store opened and every start-up repair run, on
// a store that needs none.
void BM_StartUp(benchmark::State& state) {
  const std::string& path = store_file();
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    Engine engine(path);
    ms.push_back(ms_since(start));
    if (!engine.store.store_error.empty()) state.SkipWithError(engine.store.store_error.c_str());
  }
  report(state, ms);
  if (first_start_after_build_ms >= 0)
    state.counters["first_start_after_build_ms"] = first_start_after_build_ms;
}
BENCHMARK(BM_StartUp)->Iterations(3)->Unit(benchmark::kMillisecond);

// The start after a sync: 20,000 messages stored in fetched batches of 200
// by an engine that had started as the daemon does, then the next start of
// the engine. The messages go to a folder of their own ("Synced"), deleted
// again after each round.
void BM_StartUpAfterSync(benchmark::State& state) {
  constexpr int kSynced = 20000;
  constexpr int kFetchBatch = 200;
  const std::string& path = store_file();
  std::vector<double> ms;
  for (auto _ : state) {
    {
      Engine syncing(path);
      Store& s = syncing.store;
      // A run cut short leaves its folder behind.
      s.delete_folder_with_messages("acc-scale", "Synced");
      Folder synced;
      synced.account_id = "acc-scale";
      synced.path = "Synced";
      s.upsert_folder(synced);
      for (int uid = 1; uid <= kSynced; uid += kFetchBatch) {
        s.begin_transaction(Store::Durability::refetchable);
        for (int i = uid; i < uid + kFetchBatch; ++i)
          s.upsert_message(synthetic(2 * kMessages + i, "Synced", i));
        s.commit_transaction();
      }
    }
    Clock::time_point start = Clock::now();
    Engine engine(path);
    ms.push_back(ms_since(start));
    if (!engine.store.delete_folder_with_messages("acc-scale", "Synced")) {
      state.SkipWithError("the Synced folder could not be deleted again");
      return;
    }
  }
  report(state, ms);
}
BENCHMARK(BM_StartUpAfterSync)->Iterations(3)->Unit(benchmark::kMillisecond);

// Where the start goes: the connection opened, the schema script, the
// column migrations and the full-text keying, the rest of the store's
// opening (mail in Sent folders marked seen), and each start-up pass in
// the order the engine runs them; all on a store that needs no repair.
void BM_StartUpSteps(benchmark::State& state) {
  const std::string& path = store_file();
  std::map<std::string, std::vector<double>> ms;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    {
      sqlite3* db = nullptr;
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
      Clock::time_point step = Clock::now();
      sqlite3_exec(db, schema_script(), nullptr, nullptr, nullptr);
      ms["schema_ms"].push_back(ms_since(step));
      step = Clock::now();
      std::string err;
      schema_add_missing_columns(db, err);
      schema_key_message_fts(db, err);
      ms["migrations_ms"].push_back(ms_since(step));
      sqlite3_close(db);
    }
    ms["open_schema_migrations_ms"].push_back(ms_since(start));
    Clock::time_point step = Clock::now();
    Store store(path);
    ms["store_ms"].push_back(ms_since(step));
    auto timed = [&](const char* name, const std::function<void()>& run) {
      Clock::time_point t = Clock::now();
      run();
      ms[name].push_back(ms_since(t));
    };
    timed("queue_reset_ms", [&] { store.queue_reset_processing(); });
    timed("decoded_headers_ms", [&] { backfill_decoded_headers(store); });
    timed("epochs_ms", [&] { store.repair_message_epochs(); });
    timed("snippets_ms", [&] { store.repair_snippets(); });
    timed("repairs_checked_ms", [&] { store.mark_repairs_checked(); });
    timed("sent_placeholders_ms", [&] { store.repair_sent_placeholders(); });
    timed("orphan_rows_ms", [&] { store.reconcile_orphan_rows(); });
    timed("interrupted_syncs_ms", [&] { store.sync_state_inflight_accounts(); });
  }
  for (const auto& [name, values] : ms) state.counters[name] = median(values);
}
BENCHMARK(BM_StartUpSteps)->Iterations(3)->Unit(benchmark::kMillisecond);

struct Shared {
  std::unique_ptr<Store> store;
};

Store& shared_store() {
  static Shared s;
  if (!s.store) s.store = std::make_unique<Store>(store_file());
  return *s.store;
}

void BM_Search(benchmark::State& state, const char* query, const char* folder, int64_t date_from,
               const char* from, bool with_total) {
  Store& s = shared_store();
  std::vector<double> ms;
  int64_t total = 0;
  size_t page = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<Message> found = s.search("acc-scale", query, folder, from, "", date_from, 0, kPage,
                                          -1, 0, "", with_total ? &total : nullptr);
    ms.push_back(ms_since(start));
    page = found.size();
  }
  report(state, ms);
  state.counters["page"] = static_cast<double>(page);
  if (with_total) state.counters["total"] = static_cast<double>(total);
}

// The first page of INBOX (600,000 messages) with its total.
void BM_ListingWithTotal(benchmark::State& state) {
  Store& s = shared_store();
  std::vector<double> ms;
  int64_t total = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<Message> page = s.list_message_heads_cursor("acc-scale", "INBOX", 0, "", kPage,
                                                            &total);
    ms.push_back(ms_since(start));
    if (page.size() != kPage) state.SkipWithError("short page");
  }
  report(state, ms);
  state.counters["total"] = static_cast<double>(total);
}
BENCHMARK(BM_ListingWithTotal)->Iterations(50)->Unit(benchmark::kMillisecond);

// Upserts of 10,000 messages 500 to a transaction, first into a new empty
// store and then into the full store, in messages per second; the full
// store's rate is also given as a share of the empty one's. The messages
// put into the full store go to a folder of their own ("Scratch"), which
// is deleted again afterwards; that deletion is timed on its own. Three
// rounds, each an empty store then the full one: the counters are the
// medians, and the lowest and highest share, since how much of the full
// file the page cache holds moves the full store's rate from one run to
// the next.
double upsert_rate(Store& s, const std::string& folder, int64_t first_n) {
  constexpr int kUpserts = 10000;
  std::vector<Message> messages;
  for (int64_t uid = 1; uid <= kUpserts; ++uid) messages.push_back(synthetic(first_n + uid, folder, uid));
  Clock::time_point start = Clock::now();
  s.begin_transaction();
  for (size_t i = 0; i < messages.size(); ++i) {
    s.upsert_message(messages[i]);
    if ((i + 1) % 500 == 0) {
      s.commit_transaction();
      s.begin_transaction();
    }
  }
  s.commit_transaction();
  return kUpserts / std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_UpsertLast10kAgainstFirst10k(benchmark::State& state) {
  constexpr int kRounds = 3;
  Store& full = shared_store();
  const std::string empty_path = bench::kept_store_path("store-empty.db");
  std::vector<double> first;
  std::vector<double> last;
  std::vector<double> share;
  std::vector<double> delete_s;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      bench::reset_kept_store(empty_path);
      {
        Store empty(empty_path);
        add_account(empty, {"INBOX"});
        first.push_back(upsert_rate(empty, "INBOX", 0));
      }
      bench::reset_kept_store(empty_path);
      // A run cut short leaves its Scratch behind, and upserts into it would
      // time rewrites of existing rows instead of new ones.
      full.delete_folder_with_messages("acc-scale", "Scratch");
      Folder scratch;
      scratch.account_id = "acc-scale";
      scratch.path = "Scratch";
      full.upsert_folder(scratch);
      last.push_back(upsert_rate(full, "Scratch", kMessages));
      share.push_back(last.back() / first.back());
      state.PauseTiming();
      const Clock::time_point delete_start = Clock::now();
      const bool removed = full.delete_folder_with_messages("acc-scale", "Scratch");
      delete_s.push_back(std::chrono::duration<double>(Clock::now() - delete_start).count());
      state.ResumeTiming();
      if (!removed) {
        state.SkipWithError("the Scratch folder could not be deleted again");
        return;
      }
    }
  }
  state.counters["first_msg_per_s"] = median(first);
  state.counters["last_msg_per_s"] = median(last);
  state.counters["last_over_first"] = median(share);
  state.counters["last_over_first_min"] = *std::min_element(share.begin(), share.end());
  state.counters["last_over_first_max"] = *std::max_element(share.begin(), share.end());
  state.counters["delete_folder_10k_s"] = median(delete_s);
}
BENCHMARK(BM_UpsertLast10kAgainstFirst10k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  struct Case {
    const char* name;
    const char* query;
    const char* folder;
    int64_t date_from;
    const char* from;
    bool total;
  };
  // Travel holds 4.4% of the messages, INBOX 60%; the last 30 days 8,640;
  // senders 5 and 17 333 each.
  const int64_t last_30_days = synthetic_epoch(kMessages - 1) - 30 * 86400;
  const Case cases[] = {
      {"word_1pct", kWordOnePercent, "", 0, "", false},
      {"word_1pct/total", kWordOnePercent, "", 0, "", true},
      {"word_1pct/in_inbox/total", kWordOnePercent, "INBOX", 0, "", true},
      {"cjk_pair", kCjkTerm, "", 0, "", false},
      {"cjk_pair/total", kCjkTerm, "", 0, "", true},
      {"word_17pct", kWordSeventeen, "", 0, "", false},
      {"word_17pct/total", kWordSeventeen, "", 0, "", true},
      {"word_17pct/in_travel/total", kWordSeventeen, "Travel", 0, "", true},
      {"word_17pct/in_inbox/total", kWordSeventeen, "INBOX", 0, "", true},
      {"word_17pct/last_30_days/total", kWordSeventeen, "", last_30_days, "", true},
      {"word_17pct/from_sender/total", kWordSeventeen, "", 0, "sender5@", true},
      {"from_sender/total", "", "", 0, "sender17@", true},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + c.name).c_str(), BM_Search, c.query,
                                 c.folder, c.date_from, c.from, c.total)
        ->Iterations(40)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
