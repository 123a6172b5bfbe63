// Calendar store at scale: storing new events into a calendar already
// holding 1k and 10k events (a first sync), and refreshing one changed server
// resource there the way the CalDAV sync does (list its rows, delete them,
// store the parsed events again under their old ids).
//
// New events are grouped 500 to a transaction, as a sync writing a batch of
// fetched resources would.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "store/store.h"

namespace {

using orvane::CalEvent;
using orvane::Store;

constexpr int kBatch = 500;

CalEvent synthetic(int64_t n) {
  CalEvent e;
  e.calendar_id = "cal-bench";
  e.account_id = "acc-bench";
  e.href = "/cal/bench/" + std::to_string(n) + ".ics";
  e.icsuid = "uid-" + std::to_string(n);
  e.title = "Project review " + std::to_string(n);
  e.description = "Walk through the quarter's budget and the release schedule with the team.";
  e.location = "Room " + std::to_string(n % 40);
  e.organizer_name = "Ann";
  e.organizer_email = "ann@example.org";
  e.attendees = {{"Bo", "bo@example.org", "ACCEPTED"}, {"Cy", "cy@example.org", "TENTATIVE"}};
  e.start_epoch = 1700000000 + n * 3600;
  e.end_epoch = e.start_epoch + 1800;
  e.ics =
      "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + e.icsuid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  return e;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  int64_t next = 0;
};

std::map<std::string, Fixture> built;

void add_events(Fixture& f, int count) {
  for (int done = 0; done < count; done += kBatch) {
    f.store->begin_transaction();
    for (int k = 0; k < kBatch && done + k < count; ++k)
      f.store->upsert_cal_event(synthetic(f.next++));
    f.store->commit_transaction();
  }
}

// A store whose one calendar holds n events, built once per benchmark and
// size (the upsert benchmark grows its own).
Fixture& fixture(const std::string& name, int n) {
  std::string key = name + "-" + std::to_string(n);
  Fixture& f = built[key];
  if (f.store) return f;
  f.dir = std::filesystem::temp_directory_path() / ("orvane-bench-cal-" + key);
  std::filesystem::remove_all(f.dir);
  std::filesystem::create_directories(f.dir);
  f.store = std::make_unique<Store>((f.dir / "bench.db").string());
  std::string err;
  orvane::Account a;
  a.id = "acc-bench";
  a.email = "me@example.org";
  f.store->add_account(a, err);
  orvane::CalendarInfo c;
  c.id = "cal-bench";
  c.account_id = "acc-bench";
  c.path = "/cal/bench/";
  f.store->upsert_calendar(c);
  add_events(f, n);
  return f;
}

void BM_UpsertNewEvents(benchmark::State& state) {
  Fixture& f = fixture("upsert", static_cast<int>(state.range(0)));
  for (auto _ : state) add_events(f, kBatch);
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_UpsertNewEvents)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_RefreshResource(benchmark::State& state) {
  Fixture& f = fixture("refresh", static_cast<int>(state.range(0)));
  int64_t n = 0;
  for (auto _ : state) {
    CalEvent fresh = synthetic(n++ % 1000);
    std::vector<CalEvent> old = f.store->list_cal_events_by_href(fresh.calendar_id, fresh.href);
    f.store->begin_transaction();
    f.store->delete_cal_events_by_href(fresh.calendar_id, fresh.href);
    if (!old.empty()) fresh.id = old.front().id;
    fresh.title += " (moved)";
    f.store->upsert_cal_event(fresh);
    f.store->commit_transaction();
  }
}
BENCHMARK(BM_RefreshResource)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
