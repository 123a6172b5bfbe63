// Bulk import through the engine program's socket: one session imports
// 10,000 parsed messages into one folder in batches of 500, as a client
// moving a local mailbox would. Every tenth message names an attachment
// file of 8 to 64 KiB; half the messages carry a UID, the others are
// recognised by Message-ID and get derived UIDs. The engine runs on a
// fresh HOME; the batches are built before the clock starts.
//
// Counters: messages per second over the whole import (each batch's
// request and reply included) and per second of the engine's own CPU time
// (user and system; what a busy machine does not change much), the
// engine's resident memory after the first, the tenth and the last batch,
// and its peak (VmHWM). The memory rises until the store's page cache
// (64 MiB) is full and stays there.
//
//   bench_bulk_import

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/engine_daemon.h"
#include "mail_corpus.h"
#include "process_stats.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using bench::cpu_seconds;
using bench::status_mib;
using Clock = std::chrono::steady_clock;

constexpr int kMessages = 10000;
constexpr int kBatch = 500;
constexpr int kAttachmentFiles = 50;

json entry(bench_mail::Writer& w, int n, const std::vector<std::string>& files) {
  json e{{"subject", w.prose(bench_mail::kLatin, 40, " ")},
         {"from",
          "Sender " + std::to_string(n % 97) + " <s" + std::to_string(n % 97) + "@example.org>"},
         {"to", json::array({"me@example.org", "team" + std::to_string(n % 7) + "@example.org"})},
         {"message_id", "<bulk-" + std::to_string(n) + "@example.org>"},
         {"date_iso",
          "2025-" + std::to_string(1 + n % 12) + "-" + std::to_string(1 + n % 28) + "T10:00:00Z"},
         {"body_text", w.prose(bench_mail::kLatin, 1500 + w.next() % 3000, "\n")},
         {"flags", {{"seen", n % 3 != 0}, {"flagged", n % 17 == 0}}}};
  if (n % 4 == 0) e["body_html"] = "<p>" + w.prose(bench_mail::kLatin, 3000, "<br>") + "</p>";
  if (n % 2 == 0) e["uid"] = n + 1;
  if (n % 10 == 0) {
    e["attachments"] = json::array({{{"filename", "file" + std::to_string(n) + ".pdf"},
                                     {"mime_type", "application/pdf"},
                                     {"source_path", files[n / 10 % files.size()]}}});
  }
  return e;
}

void BM_BulkImport(benchmark::State& state) {
  TempDir home;
  std::vector<std::string> files;
  bench_mail::Writer w(7);
  for (int i = 0; i < kAttachmentFiles; ++i) {
    files.push_back(home.file("attachment" + std::to_string(i) + ".pdf"));
    std::ofstream(files.back(), std::ios::binary)
        << w.prose(bench_mail::kLatin, 8192 + w.next() % (56 * 1024), "\n");
  }
  std::vector<json> batches;
  for (int b = 0; b < kMessages / kBatch; ++b) {
    json messages = json::array();
    for (int n = b * kBatch; n < (b + 1) * kBatch; ++n) messages.push_back(entry(w, n, files));
    batches.push_back(std::move(messages));
  }

  EngineDaemon daemon(home.path());
  if (!daemon.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  EngineClient client(daemon);
  json begun = client.result("bulk_import_begin", {{"email", "bench@example.org"}});
  const std::string session = begun.value("session_id", "");
  client.result("bulk_import_folders",
                {{"session_id", session}, {"folders", json::array({"INBOX"})}});

  double seconds = 0;
  double cpu = 0;
  double rss_first = 0;
  double rss_tenth = 0;
  int64_t accepted = 0;
  for (auto _ : state) {
    const double cpu_start = cpu_seconds(daemon.pid());
    Clock::time_point start = Clock::now();
    for (size_t b = 0; b < batches.size(); ++b) {
      json reply = client.result(
          "bulk_import_messages",
          {{"session_id", session}, {"folder", "INBOX"}, {"messages", batches[b]}}, 120000);
      accepted += reply.value("accepted", 0);
      if (b == 0) rss_first = status_mib(daemon.pid(), "VmRSS");
      if (b == 9) rss_tenth = status_mib(daemon.pid(), "VmRSS");
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    cpu = cpu_seconds(daemon.pid()) - cpu_start;
  }
  if (accepted != kMessages) {
    state.SkipWithError("not every message was accepted");
    return;
  }
  state.counters["msgs_per_s"] = kMessages / seconds;
  state.counters["msgs_per_engine_cpu_s"] = kMessages / cpu;
  state.counters["rss_after_first_batch_MiB"] = rss_first;
  state.counters["rss_after_tenth_batch_MiB"] = rss_tenth;
  state.counters["rss_after_last_batch_MiB"] = status_mib(daemon.pid(), "VmRSS");
  state.counters["peak_rss_MiB"] = status_mib(daemon.pid(), "VmHWM");
}
BENCHMARK(BM_BulkImport)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
