// Expansion of a calendar of 1,000 recurring series over a one-year window,
// the way the calendar view asks for it: series that began up to three
// years before the window (so each is followed from its start), with the
// rules calendar programs write, each event carrying a 2 KB text as a
// server sends it.
//
// Counters: instances produced, and the heap the result holds (bytes in use
// after the call minus before it).

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "dav/ical_reader.h"
#include "dav/recurrence.h"
#include "dav/rrule.h"

namespace {

using orvane::CalEvent;
using orvane::CalInstance;

const char* const kRules[] = {
    "FREQ=DAILY",
    "FREQ=DAILY;INTERVAL=2",
    "FREQ=WEEKLY;BYDAY=MO,WE,FR",
    "FREQ=WEEKLY;INTERVAL=2;BYDAY=TU",
    "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR",
    "FREQ=MONTHLY;BYDAY=2TU",
    "FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1",
    "FREQ=MONTHLY;BYMONTHDAY=15",
    "FREQ=YEARLY;BYMONTH=11;BYDAY=4TH",
    "FREQ=YEARLY",
};

std::vector<CalEvent> calendar(int series) {
  std::vector<CalEvent> events;
  const int64_t first = orvane::ical_dt_to_epoch("20230101T080000");
  for (int n = 0; n < series; ++n) {
    CalEvent e;
    e.id = "evt-" + std::to_string(n);
    e.calendar_id = "cal";
    e.icsuid = "uid-" + std::to_string(n);
    e.title = "Series " + std::to_string(n);
    e.start_epoch = first + int64_t{n % 1000} * 86400 + (n % 9) * 3600;
    e.end_epoch = e.start_epoch + 3600;
    e.rrule = kRules[n % std::size(kRules)];
    e.ics = std::string(2048, 'x');
    events.push_back(std::move(e));
  }
  return events;
}

void BM_ExpandYearOf1000Series(benchmark::State& state) {
  std::vector<CalEvent> events = calendar(1000);
  const int64_t from = orvane::ical_dt_to_epoch("20260101");
  const int64_t to = orvane::ical_dt_to_epoch("20270101");
  size_t instances = 0;
  size_t held = 0;
  for (auto _ : state) {
    size_t before = mallinfo2().uordblks;
    std::vector<CalInstance> out = orvane::expand_events(events, from, to);
    held = mallinfo2().uordblks - before;
    instances = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["instances"] = static_cast<double>(instances);
  state.counters["result_MB"] = static_cast<double>(held) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ExpandYearOf1000Series)->Unit(benchmark::kMillisecond);

// The rules' share: the starts of the same series up to the window's end.
void BM_RuleStartsOf1000Series(benchmark::State& state) {
  std::vector<CalEvent> events = calendar(1000);
  const int64_t to = orvane::ical_dt_to_epoch("20270101");
  for (auto _ : state) {
    size_t n = 0;
    for (const CalEvent& e : events) n += orvane::rrule_starts(e.rrule, e.start_epoch, false, to).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_RuleStartsOf1000Series)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
