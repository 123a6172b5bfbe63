// Ingest of one Maildir of 3,000 generated messages of mixed kinds (about
// 76 MiB): the engine reads, parses, stores and indexes every message, 500
// to a transaction, into a fresh store; `notmuch new` indexes the same
// Maildir into a fresh database. Both run in the same round, taking turns
// at going first; counters are medians over the rounds, and speedup is the
// engine's messages per second over notmuch's.
//
// The engine's side is what a sync does with a fetched message, less the
// network and the attachment files: the message row, its full-text row,
// its participant keys and its attachment rows.
//
//   bench_ingest [--rounds=N]      (default 5)

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "mail_corpus.h"
#include "message/parse_bridge.h"
#include "store/sql.h"
#include "store/store.h"

namespace {

using namespace orvane;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kMessages = 3000;
constexpr int kBatch = 500;
int rounds = 5;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Maildir {
  std::string dir;  // holds maildir/ and the notmuch configuration
  std::vector<std::string> files;
  uint64_t bytes = 0;
};

Maildir& maildir() {
  static Maildir m = [] {
    Maildir m;
    char tmpl[] = "/tmp/orvane-bench-ingest-XXXXXX";
    m.dir = mkdtemp(tmpl);
    for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(m.dir + "/maildir/" + sub);
    for (int n = 0; n < kMessages; ++n) {
      std::string raw = bench_mail::mixed_message(n);
      std::string name = m.dir + "/maildir/cur/" + std::to_string(1700000000 + n) + "." +
                         std::to_string(n) + ".bench:2," + (n % 3 ? "S" : "");
      std::ofstream(name, std::ios::binary) << raw;
      m.files.push_back(name);
      m.bytes += raw.size();
    }
    std::ofstream(m.dir + "/notmuch-config")
        << "[database]\npath=" << m.dir << "/maildir\n[user]\nname=Bench\n"
        << "primary_email=me@example.org\n[new]\ntags=unread;inbox;\nignore=\n"
        << "[search]\nexclude_tags=deleted;spam;\n[maildir]\nsynchronize_flags=true\n";
    return m;
  }();
  return m;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The engine's ingest into a fresh store; seconds, or -1 when a message
// was not stored.
double engine_ingest(const Maildir& m) {
  const std::string dir = m.dir + "/engine";
  fs::remove_all(dir);
  fs::create_directories(dir);
  Clock::time_point start = Clock::now();
  int stored = 0;
  {
    Store store(dir + "/engine.db");
    Account a;
    a.id = "acct-bench";
    a.email = "me@example.org";
    std::string err;
    store.add_account(a, err);
    Folder inbox;
    inbox.account_id = a.id;
    inbox.path = "INBOX";
    store.upsert_folder(inbox);
    for (size_t i = 0; i < m.files.size(); i += kBatch) {
      store.begin_transaction();
      for (size_t k = i; k < std::min(m.files.size(), i + kBatch); ++k) {
        Message msg;
        parse_eml(read_file(m.files[k]), msg);
        msg.account_id = a.id;
        msg.folder_path = "INBOX";
        msg.uid = static_cast<int64_t>(k + 1);
        msg.seen = m.files[k].back() == 'S';
        std::string id;
        if (!store.upsert_message(msg, &id)) continue;
        store.replace_attachments(id, msg.attachments);
        ++stored;
      }
      store.commit_transaction();
    }
  }
  double t = seconds_since(start);
  fs::remove_all(dir);
  return stored == kMessages ? t : -1;
}

double notmuch_new(const Maildir& m) {
  fs::remove_all(m.dir + "/maildir/.notmuch");
  setenv("NOTMUCH_CONFIG", (m.dir + "/notmuch-config").c_str(), 1);
  Clock::time_point start = Clock::now();
  int rc = bench::run({"notmuch", "new", "--quiet"});
  double t = seconds_since(start);
  return rc == 0 ? t : -1;
}

void BM_IngestAgainstNotmuch(benchmark::State& state) {
  const Maildir& m = maildir();
  std::vector<double> engine, notmuch;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      if (round % 2 == 0) engine.push_back(engine_ingest(m));
      notmuch.push_back(notmuch_new(m));
      if (round % 2 == 1) engine.push_back(engine_ingest(m));
    }
  }
  for (const auto* v : {&engine, &notmuch}) {
    if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
      state.SkipWithError("an ingest failed");
      return;
    }
  }
  state.counters["MiB"] = static_cast<double>(m.bytes) / (1 << 20);
  state.counters["engine_msgs_per_s"] = kMessages / median(engine);
  state.counters["notmuch_msgs_per_s"] = kMessages / median(notmuch);
  state.counters["speedup"] = median(notmuch) / median(engine);
}
BENCHMARK(BM_IngestAgainstNotmuch)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0)
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(maildir().dir);
  return 0;
}
