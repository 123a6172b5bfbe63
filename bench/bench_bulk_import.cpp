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
// Beside it, the largest batches two at once, 20 times over, and the
// longest lines the engine reads or refuses for good (see each below).
//
//   bench_bulk_import

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// The largest batch's line: 500 messages whose bodies fill the 32 MiB of
// messages' text a batch may hold, for the session.
std::string largest_batch_line(const std::string& session) {
  constexpr size_t kBatchText = 32u << 20;
  auto entry = [](int n, const std::string& body) {
    return R"({"body_text":")" + body + R"(","subject":"big )" + std::to_string(n) +
           R"(","uid":)" + std::to_string(n + 1) + "}";
  };
  size_t filled = 1;
  for (int n = 0; n < kBatch; ++n) filled += entry(n, "").size() + 1;
  std::string messages = "[";
  for (int n = 0; n < kBatch; ++n) {
    messages += (n == 0 ? "" : ",") + entry(n, std::string((kBatchText - filled) / kBatch, 'a' + n % 26));
  }
  return R"({"id":"batch","cmd":"bulk_import_messages","args":{"session_id":")" + session +
         R"(","folder":"INBOX","messages":)" + messages + "]}}";
}

// Two of the largest batches sent at once, each by a client of its own on a
// session of its own, both lines whole in the engine before either ends,
// once per iteration (20 tries): how many of the 40 batches were refused
// for the room the engine keeps for all clients (none is to be), the time
// for a pair, and the engine's peak memory.
void BM_TwoLargestBatchesAtOnce(benchmark::State& state) {
  TempDir home;
  EngineDaemon daemon(home.path());
  if (!daemon.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  int refused = 0;
  int tries = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::unique_ptr<EngineClient>> importers;
    std::vector<std::string> lines;
    for (int i = 0; i < 2; ++i) {
      importers.push_back(std::make_unique<EngineClient>(daemon));
      const std::string email = "big" + std::to_string(tries) + "-" + std::to_string(i) + "@example.org";
      const std::string session =
          importers.back()->result("bulk_import_begin", {{"email", email}}).value("session_id", "");
      importers.back()->result("bulk_import_folders",
                               {{"session_id", session}, {"folders", json::array({"INBOX"})}});
      lines.push_back(largest_batch_line(session));
    }
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    std::vector<std::thread> writers;
    for (int i = 0; i < 2; ++i) {
      writers.emplace_back([&, i] { importers[i]->ipc().write_raw(lines[i]); });
    }
    for (std::thread& t : writers) t.join();
    for (auto& importer : importers) importer->ipc().write_raw("\n");
    for (auto& importer : importers) {
      json reply = importer->ipc().read_json(300000);
      if (!reply.value("ok", false)) ++refused;
    }
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    ++tries;
  }
  state.counters["batches_refused"] = refused;
  state.counters["batches_sent"] = 2 * tries;
  state.counters["s_per_pair"] = seconds / tries;
  state.counters["peak_rss_MiB"] = status_mib(daemon.pid(), "VmHWM");
}
BENCHMARK(BM_TwoLargestBatchesAtOnce)->Iterations(20)->Unit(benchmark::kSecond);

// Lines of 56 to 63 MiB: one of plain text, which the engine holds with
// what it becomes and reads, and one of 110-byte texts, which with what
// it becomes holds more than the engine holds for all clients and is
// refused as a line that can never be read (not retryable). Counters: the
// seconds to each answer, whether each was answered as it is to be, and
// how often the plain line was sent again while the last one's room was
// still held.
void BM_LinesOfTheLongestSizes(benchmark::State& state) {
  TempDir home;
  EngineDaemon daemon(home.path());
  if (!daemon.start()) {
    state.SkipWithError("the engine did not start");
    return;
  }
  auto status = [](const std::string& pad) {
    return R"({"id":"huge","cmd":"status","args":{"pad":)" + pad + "}}\n";
  };
  std::string texts = "[";
  const std::string text = "\"" + std::string(110, 'x') + "\"";
  for (int i = 0; i < 495000; ++i) texts += (i == 0 ? "" : ",") + text;
  const std::string many = status(texts + "]");
  const std::string plain = status("\"" + std::string(62u << 20, 'x') + "\"");
  double plain_s = 0, many_s = 0;
  bool plain_read = true, many_refused_for_good = true;
  int sent_again = 0;
  for (auto _ : state) {
    // The room the last iteration's line held goes back once the engine
    // has seen its connection end: a line refused for want of it until
    // then is sent again on a new connection, as the engine asks.
    Clock::time_point start = Clock::now();
    std::unique_ptr<EngineClient> client;
    json read;
    for (int tries = 0; tries < 50; ++tries) {
      if (tries > 0) {
        ++sent_again;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      client = std::make_unique<EngineClient>(daemon);
      client->ipc().write_raw(plain);
      read = client->ipc().read_json(300000);
      if (!read.is_object() || read.value("ok", false) || !read["error"].value("retryable", false)) break;
    }
    plain_read = plain_read && read.is_object() && read["ok"] == true;
    plain_s = std::chrono::duration<double>(Clock::now() - start).count();
    start = Clock::now();
    client->ipc().write_raw(many);
    json reply = client->ipc().read_json(300000);
    many_refused_for_good = many_refused_for_good && reply["error"]["retryable"] == false &&
                            reply["error"]["message"] == "request too large to hold";
    many_s = std::chrono::duration<double>(Clock::now() - start).count();
  }
  state.counters["plain_62MiB_read"] = plain_read;
  state.counters["plain_62MiB_s"] = plain_s;
  state.counters["texts_53MiB_refused_for_good"] = many_refused_for_good;
  state.counters["texts_53MiB_s"] = many_s;
  state.counters["plain_62MiB_sent_again"] = sent_again;
  state.counters["peak_rss_MiB"] = status_mib(daemon.pid(), "VmHWM");
}
BENCHMARK(BM_LinesOfTheLongestSizes)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
