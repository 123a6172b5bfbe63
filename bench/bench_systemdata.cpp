// The system-data helper program, driven over its pipes as a client would:
//
// - listing one year of a calendar of 10,000 events, 5 % of them series
//   without an end (daily, weekly, monthly and yearly, started over the
//   last 35 years, in three zones, floating or all-day): the time from the
//   request to the whole reply line, the program's processor time per
//   listing, and its peak memory;
// - a line of 50, 100 and 200 MB of junk followed by a ping: the time until
//   the pong, which grows in proportion to the junk when the line scan is
//   linear.

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "helper_process.h"

namespace {

using sdtest::DataDir;
using sdtest::HelperProcess;
using sdtest::Json;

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

// The program's peak resident memory so far, in bytes.
double peakMemory(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  return 0;
}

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
  double processorBefore = processorMs(helper.pid);
  for (auto _ : state) {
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
BENCHMARK(BM_ListEventsOneYear)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JunkLineThenPing(benchmark::State& state) {
  DataDir dir;
  HelperProcess helper(dir.path);
  std::string junk(static_cast<size_t>(state.range(0)) << 20, 'x');
  junk += '\n';
  const std::string ping = "{\"id\":1,\"op\":\"ping\"}\n";
  for (auto _ : state) {
    helper.sendRaw(junk);
    helper.sendRaw(ping);
    if (!helper.reader.readLine(120000)) {
      state.SkipWithError("no pong");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * junk.size()));
  state.counters["peak_MB"] = peakMemory(helper.pid) / 1e6;
}
BENCHMARK(BM_JunkLineThenPing)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
