// list_calendar_events over its default window (the epoch to a year ahead)
// through the engine program's socket, as a calendar view opening on a full
// calendar asks for it: 5,000 events, 4,000 single ones over the past two
// years and 1,000 series of nine occurrences each (daily, weekly, monthly),
// so about 13,000 occurrences. Each event carries what a server's copy
// holds: a description of a few hundred bytes, three attendees, an alarm,
// and its raw text of about 1.5 KB.
//
// Each listing is the first of a freshly started engine, once its start-up
// work is done. Counters: the median time from the request's write to the
// reply's last byte; of the listing that needed the most memory, the
// reply's size, the engine's peak resident memory (VmHWM) above what it
// held before the request, that growth as a multiple of the reply's size,
// and the peak itself.
//
//   bench_calendar_listing

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/engine_daemon.h"
#include "process_stats.h"
#include "store/base/clock.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace {

using namespace orvane;
using bench::cpu_seconds;
using bench::status_mib;
using Clock = std::chrono::steady_clock;

constexpr int kSingles = 4000;
constexpr int kSeries = 1000;
constexpr const char* kAccount = "acc-listing";
constexpr const char* kCalendar = "cal-listing";
const char* const kRules[] = {"FREQ=DAILY;COUNT=9", "FREQ=WEEKLY;COUNT=9", "FREQ=MONTHLY;COUNT=9"};

// Waits (up to 20 s) until the process has used no CPU for 300 ms: the
// engine's start-up work (its store check reads the whole database) is
// then over and takes no part in what is measured.
void wait_idle(pid_t pid) {
  double last = -1;
  for (int quiet = 0, waited = 0; quiet < 3 && waited < 200; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    double now = cpu_seconds(pid);
    quiet = now == last ? quiet + 1 : 0;
    last = now;
  }
}

CalEvent event(int n, int64_t start, const char* rule) {
  CalEvent e;
  e.calendar_id = kCalendar;
  e.account_id = kAccount;
  e.icsuid = "listing-" + std::to_string(n) + "@example.org";
  e.href = "/calendars/me/work/" + e.icsuid + ".ics";
  e.etag = "\"" + std::to_string(1000000 + n) + "\"";
  e.title = "Project review " + std::to_string(n);
  e.location = "Room " + std::to_string(n % 40) + ", second floor";
  while (e.description.size() < 300 + static_cast<size_t>(n % 300))
    e.description += "Walk through the quarter's budget and the release schedule. ";
  e.organizer_name = "Ann Lee";
  e.organizer_email = "ann@example.org";
  e.attendees = {{"Bo Chan", "bo@example.org", "ACCEPTED"},
                 {"Cy Diaz", "cy@example.org", "TENTATIVE"},
                 {"Di Evans", "di@example.org", "NEEDS-ACTION"}};
  e.start_epoch = start;
  e.end_epoch = start + 3600;
  e.rrule = rule;
  e.has_alarm = true;
  e.alarm_offset_seconds = -900;
  e.ics = "BEGIN:VEVENT\r\nUID:" + e.icsuid + "\r\nDESCRIPTION:" + e.description + "\r\n" +
          std::string(900, 'x') + "\r\nEND:VEVENT\r\n";
  return e;
}

void build(const std::string& path) {
  Store s(path);
  std::string err;
  Account a;
  a.id = kAccount;
  a.email = "me@example.org";
  s.add_account(a, err);
  CalendarInfo c;
  c.id = kCalendar;
  c.account_id = kAccount;
  c.path = "/calendars/me/work/";
  c.name = "Work";
  s.upsert_calendar(c);
  // Singles over the past two years; series starting in the past year,
  // whose nine occurrences all fall before the window's end.
  const int64_t now = now_epoch();
  s.begin_transaction();
  for (int n = 0; n < kSingles; ++n) s.upsert_cal_event(event(n, now - 2 * 31536000 + n * 15768, ""));
  for (int n = 0; n < kSeries; ++n)
    s.upsert_cal_event(event(kSingles + n, now - 31536000 + n * 31536, kRules[n % std::size(kRules)]));
  s.commit_transaction();
}

// One listing by a freshly started engine, as a calendar view opening after
// a start asks for it; its time, reply and memory.
struct Listing {
  double seconds = 0, reply_mib = 0, peak_growth_mib = 0, peak_mib = 0;
  size_t count = 0;
};

std::optional<Listing> list_once(const std::string& home, const std::string& db) {
  EngineDaemon daemon(home, {"--db", db});
  if (!daemon.start()) return std::nullopt;
  IpcClient ipc(daemon.socket_path());
  if (!ipc.handshake(daemon.token())) return std::nullopt;
  wait_idle(daemon.pid());
  Listing l;
  const double before = status_mib(daemon.pid(), "VmRSS");
  Clock::time_point start = Clock::now();
  ipc.send_json(json{{"id", "l"}, {"cmd", "list_calendar_events"}, {"args", json::object()}});
  std::optional<std::string> line = ipc.read_line(120000);
  l.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!line) return std::nullopt;
  l.peak_mib = status_mib(daemon.pid(), "VmHWM");
  l.peak_growth_mib = l.peak_mib - before;
  l.reply_mib = static_cast<double>(line->size()) / (1024 * 1024);
  json reply = json::parse(*line, nullptr, false);
  l.count = reply.is_object() ? reply["result"].value("count", size_t{0}) : 0;
  return l;
}

void BM_ListDefaultWindow(benchmark::State& state) {
  TempDir home;
  build(home.file("listing.db"));
  std::vector<double> seconds;
  Listing worst;
  for (auto _ : state) {
    std::optional<Listing> l = list_once(home.path(), home.file("listing.db"));
    if (!l) {
      state.SkipWithError("the engine did not answer");
      return;
    }
    seconds.push_back(l->seconds);
    if (l->peak_growth_mib >= worst.peak_growth_mib) worst = *l;
  }
  std::sort(seconds.begin(), seconds.end());
  state.counters["seconds"] = seconds[seconds.size() / 2];
  state.counters["reply_MiB"] = worst.reply_mib;
  state.counters["occurrences"] = static_cast<double>(worst.count);
  state.counters["peak_growth_MiB"] = worst.peak_growth_mib;
  state.counters["peak_per_reply"] = worst.peak_growth_mib / worst.reply_mib;
  state.counters["peak_MiB"] = worst.peak_mib;
}
BENCHMARK(BM_ListDefaultWindow)->Iterations(5)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
