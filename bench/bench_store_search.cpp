// Search over 100k messages of mixed Latin and CJK text: p50 and p95 of one
// page of 50 for a rare word, a common word and a CJK pair, with and without
// the total, and with a folder filter; queries as large as the search
// commands take; the body-healing probe every search
// command runs first; and the start-up cost of opening the store and running
// its repair passes over a database that needs no repair.
//
// The database is built once per run (1000 upserts to a transaction) and
// shared by every benchmark. Latencies are taken per call, so the counters
// p50_ms and p95_ms hold the percentiles; the reported time is the mean.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "store/base/clock.h"
#include "store/store.h"

namespace {

using orvane::Message;
using orvane::Store;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 100000;
constexpr int kBatch = 1000;
constexpr int kPage = 50;

// Words the queries look for, planted at known rates: the rare word in about
// one message in 10k, the common one in about every other message, the CJK
// pair 会议 in one CJK message in 40 (about 1000 messages).
constexpr const char* kRareWord = "zephyrine";
constexpr const char* kCommonWord = "project";
constexpr const char* kCjkPair = "会议";

// A Latin vocabulary of made-up words and a CJK one of two to four
// characters, both drawn with a skewed (Zipf-like) distribution as real text
// is.
std::vector<std::string> latin_vocabulary() {
  static const char* const kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vi",
                                           "do", "pa", "qu", "ri", "sto", "ven", "mar", "el"};
  std::vector<std::string> out;
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += kSyllables[rng() % std::size(kSyllables)];
    out.push_back(w);
  }
  return out;
}

std::vector<std::string> cjk_vocabulary() {
  // A few hundred common ideographs and kana, as UTF-8.
  static const char* const kChars =
      "的一是不了人我在有他这为之大来以个中上们到说国和地也子时道出而要于就下得可你年生自会那后能对"
      "着事其里所去行过家十用发天如然作方成者多日都三小军二无同么经法当起与好看学进种将还分此心前面又"
      "定见只主没公从知全工已因电长问机东关高意理现本明水把力实提通新量品体间性制表部度路活结代加正市"
      "ありがとうございますのにはをたでしてかもなるよ한국어사람시간일년우리생각";
  std::vector<std::string> chars;
  for (size_t i = 0; kChars[i];) {
    unsigned char b = static_cast<unsigned char>(kChars[i]);
    size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    chars.emplace_back(kChars + i, len);
    i += len;
  }
  std::vector<std::string> out;
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    int n = 2 + static_cast<int>(rng() % 3);
    for (int k = 0; k < n; ++k) w += chars[rng() % chars.size()];
    out.push_back(w);
  }
  return out;
}

// Index into a vocabulary of size n, small indexes far more likely.
size_t skewed(std::mt19937& rng, size_t n) {
  double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::min(n - 1, static_cast<size_t>(std::pow(static_cast<double>(n), u)) - 1);
}

Message synthetic(int64_t uid) {
  static const std::vector<std::string> latin = latin_vocabulary();
  static const std::vector<std::string> cjk = cjk_vocabulary();
  std::mt19937 rng(static_cast<uint32_t>(uid * 2654435761u));
  const bool is_cjk = rng() % 5 < 2;  // two messages in five
  std::string text;
  while (text.size() < 1500) {
    if (is_cjk) {
      text += cjk[skewed(rng, cjk.size())];
      if (rng() % 9 == 0) text += "，";
      if (rng() % 15 == 0) text += latin[skewed(rng, latin.size())] + " ";
    } else {
      text += latin[skewed(rng, latin.size())];
      text += rng() % 12 == 0 ? ".\n" : " ";
    }
  }
  if (is_cjk && rng() % 40 == 0) text += kCjkPair;
  if (rng() % 2 == 0) text += std::string(" ") + kCommonWord;
  if (rng() % 10000 == 0) text += std::string(" ") + kRareWord;

  Message m;
  m.account_id = "acc-bench";
  const uint32_t folder = rng() % 10;
  m.folder_path = folder < 7 ? "INBOX" : folder < 9 ? "Archive" : "Sent";
  m.uid = uid;
  m.subject = is_cjk ? "关于" + cjk[skewed(rng, cjk.size())] + " " + std::to_string(uid)
                     : "Re: " + latin[skewed(rng, latin.size())] + " " + std::to_string(uid);
  m.from = "Sender " + std::to_string(uid % 300) + " <sender" + std::to_string(uid % 300) +
           "@example.com>";
  m.to = "me@example.org, Team <team@example.org>";
  std::tm t{};
  orvane::gmtime_utc(1600000000 + uid * 60, t);
  char date[32];
  strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &t);
  m.date_iso = date;
  m.body_text = text;
  m.body_html = "<html><body><p>" + text + "</p></body></html>";
  m.message_id = "<" + std::to_string(uid) + "@bench.example.com>";
  m.seen = uid % 3 == 0;
  return m;
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path db;
  std::unique_ptr<Store> store;
};

Fixture built;

Fixture& fixture() {
  if (built.store) return built;
  if (!built.db.empty()) {  // built, and closed by BM_StartUp
    built.store = std::make_unique<Store>(built.db.string());
    return built;
  }
  built.dir = std::filesystem::temp_directory_path() / "orvane-bench-search";
  std::filesystem::remove_all(built.dir);
  std::filesystem::create_directories(built.dir);
  built.db = built.dir / "bench.db";
  built.store = std::make_unique<Store>(built.db.string());
  Store& s = *built.store;
  std::string err;
  orvane::Account a;
  a.id = "acc-bench";
  a.email = "me@example.org";
  s.add_account(a, err);
  for (const char* path : {"INBOX", "Archive", "Sent"}) {
    orvane::Folder f;
    f.account_id = "acc-bench";
    f.path = path;
    f.special_use = std::string(path) == "Sent" ? "\\Sent" : "";
    s.upsert_folder(f);
  }
  for (int uid = 1; uid <= kMessages;) {
    s.begin_transaction();
    for (int i = 0; i < kBatch && uid <= kMessages; ++i) s.upsert_message(synthetic(uid++));
    s.commit_transaction();
  }
  // A database the current engine wrote has nothing to re-segment.
  while (s.backfill_fts_seg_chunk(kBatch) > 0) {
  }
  return built;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void report_percentiles(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

struct SearchCase {
  const char* name;
  const char* query;
  const char* folder;
  bool with_total;
};

const SearchCase kCases[] = {
    {"rare", kRareWord, "", false},
    {"rare/total", kRareWord, "", true},
    {"common", kCommonWord, "", false},
    {"common/total", kCommonWord, "", true},
    {"cjk_pair", kCjkPair, "", false},
    {"cjk_pair/total", kCjkPair, "", true},
    {"rare/folder", kRareWord, "Archive", true},
    {"common/folder", kCommonWord, "Archive", true},
    {"cjk_pair/folder", kCjkPair, "Archive", true},
};

void BM_Search(benchmark::State& state, const SearchCase& c) {
  Store& s = *fixture().store;
  std::vector<double> ms;
  size_t page = 0;
  int64_t total = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::vector<Message> found = s.search("acc-bench", c.query, c.folder, "", "", 0, 0, kPage,
                                          -1, 0, "", c.with_total ? &total : nullptr);
    ms.push_back(ms_since(start));
    page = found.size();
  }
  report_percentiles(state, ms);
  state.counters["page"] = static_cast<double>(page);
  if (c.with_total) state.counters["total"] = static_cast<double>(total);
}

// Queries as large as the search commands take (64 terms): the most common
// Latin words, one common word 64 times, and a CJK run of 65 characters
// (64 pairs), with the total: how long the slowest query a client may send
// keeps its own client waiting (the others go on meanwhile).
std::string at_limit_query(int which) {
  static const std::vector<std::string> latin = latin_vocabulary();
  static const std::vector<std::string> cjk = cjk_vocabulary();
  std::string q;
  for (size_t i = 0; i < 64; ++i) {
    if (which == 0) q += latin[i] + " ";
    if (which == 1) q += std::string(kCommonWord) + " ";
  }
  for (size_t i = 0; which == 2 && q.size() < 65 * 3; ++i) q += cjk[i];
  if (which == 2) q.resize(65 * 3);  // 65 three-byte characters
  return q;
}

void BM_SearchAtLimit(benchmark::State& state, int which) {
  Store& s = *fixture().store;
  const std::string query = at_limit_query(which);
  std::vector<double> ms;
  int64_t total = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(
        s.search("acc-bench", query, "", "", "", 0, 0, kPage, -1, 0, "", &total));
    ms.push_back(ms_since(start));
  }
  report_percentiles(state, ms);
  state.counters["total"] = static_cast<double>(total);
}

// The probe for HTML-only messages that the search command runs before
// every full-text search, over a database where there are none.
void BM_HealProbe(benchmark::State& state) {
  Store& s = *fixture().store;
  std::vector<double> ms;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(s.heal_body_text_batch("acc-bench", 25));
    ms.push_back(ms_since(start));
  }
  report_percentiles(state, ms);
}

// Opening the store and the start-up repair passes, in the engine's order,
// on a database that needs no repair. Each phase is reported in ms. The
// shared store is closed first, as an engine that stopped leaves its file:
// the last connection to close folds the write-ahead log into the database.
void BM_StartUp(benchmark::State& state) {
  const std::filesystem::path db = fixture().db;
  built.store.reset();
  double open_ms = 0, epochs_ms = 0, snippets_ms = 0, placeholders_ms = 0, orphans_ms = 0;
  size_t repaired = 0;
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    Store s(db.string());
    open_ms += ms_since(start);
    start = Clock::now();
    repaired += s.repair_message_epochs();
    epochs_ms += ms_since(start);
    start = Clock::now();
    repaired += s.repair_snippets();
    snippets_ms += ms_since(start);
    start = Clock::now();
    repaired += s.repair_sent_placeholders();
    placeholders_ms += ms_since(start);
    start = Clock::now();
    repaired += static_cast<size_t>(s.reconcile_orphan_rows());
    orphans_ms += ms_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["open_ms"] = open_ms / n;
  state.counters["epochs_ms"] = epochs_ms / n;
  state.counters["snippets_ms"] = snippets_ms / n;
  state.counters["placeholders_ms"] = placeholders_ms / n;
  state.counters["orphans_ms"] = orphans_ms / n;
  if (repaired > 0) state.SkipWithError("the database needed repairs");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (const SearchCase& c : kCases) {
    benchmark::RegisterBenchmark((std::string("BM_Search/") + c.name).c_str(), BM_Search, c)
        ->Iterations(100)
        ->Unit(benchmark::kMillisecond);
  }
  const char* const limit_cases[] = {"latin_words", "one_word", "cjk_pairs"};
  for (int which = 0; which < 3; ++which) {
    benchmark::RegisterBenchmark(
        (std::string("BM_SearchAtLimit/") + limit_cases[which]).c_str(), BM_SearchAtLimit, which)
        ->Iterations(20)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark("BM_HealProbe", BM_HealProbe)
      ->Iterations(50)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_StartUp", BM_StartUp)->Iterations(3)->Unit(
      benchmark::kMillisecond);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  built.store.reset();
  std::filesystem::remove_all(built.dir);
  return 0;
}
