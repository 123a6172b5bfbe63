// The system-data helper program, driven over its pipes as a client would:
//
// - listing one year of a calendar of 10,000 events, 5 % of them series
//   without an end (daily, weekly, monthly and yearly, started over the
//   last 35 years, in three zones, floating or all-day): the time from the
//   request to the whole reply line, the program's processor time per
//   listing, and its peak memory;
// - on a store of 50,000 such events (the file as the program writes it,
//   some 20 MB), a one-week listing and an event's creation once the first
//   request has read the store, and a one-week listing after another
//   program's write, which reads the whole store again: the time to the
//   reply, the program's processor time per request and its peak memory;
// - a line of 50, 100 and 200 MB of junk followed by a ping, the junk
//   ASCII (not JSON) or bytes that are not UTF-8 inside a request's text:
//   the time until the line's refusal and the pong, which grows in
//   proportion to the junk when the line scan is linear, the program's peak
//   memory as a multiple of the line (the line's buffer alone is 1 to 2),
//   and the memory it keeps afterwards.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>

#include "helper_process.h"

namespace {

using sdtest::DataDir;
using sdtest::HelperProcess;
using sdtest::Json;
namespace fs = std::filesystem;

constexpr double kHourMs = 3600000.0;
constexpr double kYear2024Jul = 1719792000000.0;  // 2024-07-01T00:00:00Z
constexpr double kYear2025 = 1735689600000.0;     // 2025-01-01T00:00:00Z
constexpr double kYear2026 = 1767225600000.0;     // 2026-01-01T00:00:00Z
constexpr double kYear1990 = 631152000000.0;      // 1990-01-01T00:00:00Z

Json calendarOf(int events) {
  const char* zones[] = {"Europe/Berlin", "America/New_York", "Asia/Tokyo", ""};
  Json list = Json::array();
  for (int i = 0; i < events; ++i) {
    Json e = {{"id", "event-" + std::to_string(i)},
              {"calendarId", i % 3 ? "work" : "home"},
              {"title", "Project review " + std::to_string(i)},
              {"location", "Room " + std::to_string(i % 40)},
              {"notes", "Walk through the quarter's budget and the release schedule with the team."},
              {"status", 1},
              {"attendees", {"mailto:bo@example.org", "mailto:cy@example.org"}},
              {"alarms", {-900}}};
    bool series = i % 20 == 0;
    double start;
    if (series) {
      int n = i / 20;
      start = kYear1990 + (n % 35) * 365.25 * 24 * kHourMs + (n % 24) * kHourMs;
      e["recurrence"] = {{"frequency", n % 4}, {"interval", 1}};
      e["timezone"] = zones[n % 4];
      e["allDay"] = n % 5 == 0;
    } else {
      // Spread over two years around the listed one.
      start = kYear2024Jul + static_cast<double>((i * 37LL) % (2 * 365 * 24)) * kHourMs;
      e["timezone"] = zones[i % 4];
    }
    e["startMs"] = start;
    e["endMs"] = start + kHourMs;
    list.push_back(std::move(e));
  }
  return {{"defaultCalendarId", "home"},
          {"calendars", {{{"id", "home"}, {"title", "Home"}}, {{"id", "work"}, {"title", "Work"}}}},
          {"events", std::move(list)}};
}

double peakMemory(pid_t pid) { return sdtest::processMemory(pid, "VmHWM"); }
double residentMemory(pid_t pid) { return sdtest::processMemory(pid, "VmRSS"); }

// The program's processor time so far (user and system), in milliseconds:
// unlike the wall-clock time, it does not grow when the machine is busy.
double processorMs(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stod(field);  // utime, stime
  return ticks * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Reads through the next line feed and keeps nothing, so that the figures
// hold the program's work and not a client's parsing; false at the end.
bool drainLine(int fd) {
  char chunk[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    if (std::memchr(chunk, '\n', static_cast<size_t>(n))) return true;
  }
}

// Sends `request` once per iteration and drains its reply; `beforeEach`,
// when given, runs first with the clock stopped. The program's processor
// time per request and its peak memory go into the counters.
void timeListings(benchmark::State& state, HelperProcess& helper, const std::string& request,
                  const std::function<void()>& beforeEach = nullptr) {
  double processorBefore = processorMs(helper.pid);
  for (auto _ : state) {
    if (beforeEach) {
      state.PauseTiming();
      beforeEach();
      state.ResumeTiming();
    }
    helper.sendRaw(request);
    if (!drainLine(helper.reader.fd)) {
      state.SkipWithError("no reply");
      return;
    }
  }
  state.counters["helper_cpu_ms"] =
      (processorMs(helper.pid) - processorBefore) / static_cast<double>(state.iterations());
  state.counters["peak_MB"] = peakMemory(helper.pid) / 1e6;
}

void BM_ListEventsOneYear(benchmark::State& state) {
  DataDir dir;
  dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
  dir.write("calendar.json", calendarOf(10000));
  HelperProcess helper(dir.path);
  const std::string request =
      Json({{"id", 1}, {"op", "listEvents"}, {"startMs", kYear2025}, {"endMs", kYear2026}}).dump() + "\n";
  // One listing read whole, for its size; the timed ones are only drained.
  helper.sendRaw(request);
  std::optional<std::string> reply = helper.reader.readLine(60000);
  if (!reply) {
    state.SkipWithError("no reply");
    return;
  }
  state.counters["occurrences"] = static_cast<double>(Json::parse(*reply)["result"]["events"].size());
  state.counters["reply_MB"] = static_cast<double>(reply->size()) / 1e6;
  timeListings(state, helper, request);
}
BENCHMARK(BM_ListEventsOneYear)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr int kLargeStore = 50000;
constexpr double kWeekOfMarch2025 = 1740960000000.0;  // 2025-03-03T00:00:00Z
constexpr double kWeekMs = 7 * 24 * kHourMs;

// A helper on a store of kLargeStore events, written as the program itself
// writes the file (indented), that has answered one request.
struct LargeStoreHelper {
  DataDir dir;
  std::optional<HelperProcess> helper;
  size_t fileBytes = 0;

  bool start() {
    dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
    std::ofstream(dir.path / "calendar.json") << calendarOf(kLargeStore).dump(2) << "\n";
    fileBytes = static_cast<size_t>(fs::file_size(dir.path / "calendar.json"));
    helper.emplace(dir.path);
    return helper->call({{"id", 0}, {"op", "listCalendars"}})["ok"] == true;
  }
  void report(benchmark::State& state) const {
    state.counters["store_MB"] = static_cast<double>(fileBytes) / 1e6;
    state.counters["peak_MB"] = peakMemory(helper->pid) / 1e6;
    state.counters["resident_MB"] = residentMemory(helper->pid) / 1e6;
  }
};

const std::string kWeekListing = Json({{"id", 1}, {"op", "listEvents"}, {"startMs", kWeekOfMarch2025},
                                       {"endMs", kWeekOfMarch2025 + kWeekMs}}).dump() + "\n";

void BM_ListWeekOfLargeStore(benchmark::State& state) {
  LargeStoreHelper large;
  if (!large.start()) {
    state.SkipWithError("the store was not read");
    return;
  }
  HelperProcess& helper = *large.helper;
  helper.sendRaw(kWeekListing);
  Json first = helper.reply(60000);
  state.counters["occurrences"] = static_cast<double>(first["result"]["events"].size());
  timeListings(state, helper, kWeekListing);
  large.report(state);
}
BENCHMARK(BM_ListWeekOfLargeStore)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first listing after another program changed the store: every
// iteration sets the file's modification time, so the program reads and
// converts the whole store again before it lists the week.
void BM_ListWeekAfterOutsideWrite(benchmark::State& state) {
  LargeStoreHelper large;
  if (!large.start()) {
    state.SkipWithError("the store was not read");
    return;
  }
  const std::string file = (large.dir.path / "calendar.json").string();
  long long written = 0;
  timeListings(state, *large.helper, kWeekListing, [&] {
    timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++written, 0}};
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
  });
  large.report(state);
}
BENCHMARK(BM_ListWeekAfterOutsideWrite)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each creation writes the whole store anew, synced to the disk: the time
// holds that write as well as the program's work.
void BM_CreateEventInLargeStore(benchmark::State& state) {
  LargeStoreHelper large;
  if (!large.start()) {
    state.SkipWithError("the store was not read");
    return;
  }
  HelperProcess& helper = *large.helper;
  const Json request = {{"id", 2}, {"op", "createEvent"},
                        {"event", {{"title", "Review"}, {"startMs", kWeekOfMarch2025},
                                   {"endMs", kWeekOfMarch2025 + kHourMs}, {"timezone", "Europe/Berlin"}}}};
  double processorBefore = processorMs(helper.pid);
  for (auto _ : state) {
    Json reply = helper.call(request);
    if (reply["ok"] != true) {
      state.SkipWithError("not created");
      return;
    }
    helper.events.clear();  // the announcements of the program's own writes
  }
  state.counters["helper_cpu_ms"] =
      (processorMs(helper.pid) - processorBefore) / static_cast<double>(state.iterations());
  large.report(state);
}
// A fixed count, so that the first creation's setting up of memory weighs
// the same in every run.
BENCHMARK(BM_CreateEventInLargeStore)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JunkLineThenPing(benchmark::State& state) {
  DataDir dir;
  HelperProcess helper(dir.path);
  const size_t bytes = static_cast<size_t>(state.range(0)) << 20;
  const bool utf8 = state.range(1) == 0;
  const std::string junk = utf8 ? std::string(bytes, 'x') + "\n"
                                : "{\"op\":\"ping\",\"x\":\"" + std::string(bytes, '\xff') + "\",\"id\":1}\n";
  const std::string ping = "{\"id\":1,\"op\":\"ping\"}\n";
  const double before = peakMemory(helper.pid);
  for (auto _ : state) {
    helper.sendRaw(junk);
    helper.sendRaw(ping);
    std::optional<std::string> refusal = helper.reader.readLine(120000);
    if (!refusal || !helper.reader.readLine(120000)) {
      state.SkipWithError("no refusal and pong");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * junk.size()));
  state.counters["peak_MB"] = peakMemory(helper.pid) / 1e6;
  state.counters["peak_per_line"] = (peakMemory(helper.pid) - before) / static_cast<double>(junk.size());
  state.counters["kept_MB"] = residentMemory(helper.pid) / 1e6;
}
BENCHMARK(BM_JunkLineThenPing)
    ->ArgNames({"MB", "not_utf8"})
    ->ArgsProduct({{50, 100, 200}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
