// First sync of a 2,000-event calendar and of a 1,000-card address book,
// on the harness's Xandikos (a bulk instance each) and on its Radicale,
// into a fresh store each time.
//
// Each sync runs in a child process of its own, so that its peak resident
// memory (the child's maximum RSS, which includes the few MiB any process
// of this program starts with, given as idle_MiB) belongs to that sync
// alone. Counters: the median time in seconds and the largest peak over the
// rounds. Every member must be stored.
//
//   bench_dav_sync [--rounds=N]      (default 3)

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_peers.h"
#include "dav/caldav_sync.h"
#include "dav/carddav_sync.h"
#include "store/store.h"

namespace {

using namespace orvane;
namespace fs = std::filesystem;

constexpr int kEvents = 2000;
constexpr int kCards = 1000;
constexpr int64_t kFrom = 1767225600;  // 2026-01-01
constexpr int64_t kTo = 1798761600;    // 2027-01-01
int rounds = 3;

bench::Peers peers;

std::string event_text(const std::string& uid, int i) {
  char day[12];
  std::snprintf(day, sizeof day, "%02d", 1 + i % 28);
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//orvane bench//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:202603" + day + "T090000Z\r\nDURATION:PT1H\r\nSUMMARY:Event " +
         std::to_string(i) + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

std::string card_text(const std::string& uid, int i) {
  std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:Person " + n + "\r\nN:" + n +
         ";Person;;;\r\nEMAIL;TYPE=work:p" + n + "@example.org\r\nEND:VCARD\r\n";
}

// Radicale keeps a collection as a folder of member files beside a
// properties file; writing them there is the quick way to fill it.
void seed_radicale(const std::string& collection, bool book, int count) {
  fs::path dir = fs::path(peers.env["PEERS_DIR"]) / "radicale/collections/collection-root" /
                 peers.env["RADICALE_USER"] / collection;
  fs::create_directories(dir);
  std::ofstream(dir / ".Radicale.props") << (book ? "{\"tag\": \"VADDRESSBOOK\"}" : "{\"tag\": \"VCALENDAR\"}");
  for (int i = 0; i < count; ++i) {
    std::string uid = collection + "-" + std::to_string(i);
    std::ofstream(dir / (uid + (book ? ".vcf" : ".ics"))) << (book ? card_text(uid, i) : event_text(uid, i));
  }
}

// Radicale reads a member file it has not seen into its cache on first
// use, which for thousands of members outlasts a client's time-out; a
// server that received them by PUT has them cached already, so the first
// listing is made here, untimed.
bool warm_radicale() {
  std::string home = peers.env["RADICALE_URL"] + "/" + peers.env["RADICALE_USER"] + "/";
  for (const char* collection : {"bench-calendar/", "bench-book/"}) {
    if (bench::run({"curl", "-sf", "-o", "/dev/null", "--max-time", "1800", "-u",
                    peers.env["RADICALE_USER"] + ":" + peers.env["RADICALE_PASSWORD"], "-X", "PROPFIND", "-H",
                    "Depth: 1", home + collection}) != 0)
      return false;
  }
  return true;
}

bool seed_xandikos(const std::string& data_dir, const std::string& path, const std::string& kind, int count) {
  return bench::run({"/usr/bin/python3", peers.env["XANDIKOS_SEED"], data_dir + path, kind, std::to_string(count),
                     "bulk", "v1"}) == 0;
}

bool setup() {
  static int state = 0;  // 0 not tried, 1 ready, -1 failed
  if (state == 0) {
    state = -1;
    if (!peers.start()) return false;
    seed_radicale("bench-calendar", false, kEvents);
    seed_radicale("bench-book", true, kCards);
    if (!warm_radicale()) return false;
    if (!seed_xandikos(peers.env["XANDIKOS_BULK_DIR_1"], "/user/calendars/calendar/", "event", kEvents) ||
        !seed_xandikos(peers.env["XANDIKOS_BULK_DIR_2"], "/user/contacts/addressbook/", "card", kCards))
      return false;
    state = 1;
  }
  return state == 1;
}

struct Measure {
  double seconds = -1;
  double peak_mib = 0;
};

// Runs work in a child process; its time, and its peak RSS. A failed work
// (false) gives a negative time.
Measure in_child(const std::function<bool()>& work) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) _exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return {};
  Measure m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) m.seconds = -1;
  m.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return m;
}

// A fresh store with one account on base_url, for the child to sync into.
struct FreshStore {
  fs::path dir;
  std::unique_ptr<Store> store;
  Account account;

  FreshStore(const std::string& base_url, const std::string& user) {
    dir = fs::temp_directory_path() / ("orvane-bench-dav-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    store = std::make_unique<Store>((dir / "store.db").string());
    account.id = "acc-bench";
    account.email = "bench@example.org";
    account.username = user;
    account.dav_base_url = base_url + "/";
    std::string err;
    store->add_account(account, err);
  }
  ~FreshStore() {
    store.reset();
    fs::remove_all(dir);
  }
};

bool sync_calendar(const std::string& base_url, const std::string& user, const std::string& password) {
  FreshStore f(base_url, user);
  CalSyncOutcome out = caldav_sync_account(*f.store, f.account, password, kFrom, kTo, {});
  if (out.ok && out.fetched == kEvents) return true;
  std::fprintf(stderr, "calendar sync of %s: %s, %d fetched\n", base_url.c_str(), out.error.c_str(), out.fetched);
  return false;
}

bool sync_book(const std::string& base_url, const std::string& user, const std::string& password) {
  FreshStore f(base_url, user);
  CardSyncOutcome out = carddav_sync_account(*f.store, f.account, password, {});
  if (out.ok && out.fetched == kCards) return true;
  std::fprintf(stderr, "book sync of %s: %s, %d fetched\n", base_url.c_str(), out.error.c_str(), out.fetched);
  return false;
}

void report(benchmark::State& state, const std::function<bool()>& work) {
  if (!setup()) {
    state.SkipWithError("peers, or filling the servers, failed");
    return;
  }
  std::vector<double> times;
  double peak = 0;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      Measure m = in_child(work);
      if (m.seconds < 0) {
        state.SkipWithError("a sync failed or stored fewer members than the server holds");
        return;
      }
      times.push_back(m.seconds);
      peak = std::max(peak, m.peak_mib);
    }
  }
  std::sort(times.begin(), times.end());
  state.counters["median_s"] = times[times.size() / 2];
  state.counters["peak_MiB"] = peak;
  state.counters["idle_MiB"] = in_child([] { return true; }).peak_mib;
}

void BM_FirstSyncCalendarXandikos(benchmark::State& state) {
  report(state, [] { return sync_calendar(peers.env["XANDIKOS_BULK_URL_1"], "", ""); });
}
void BM_FirstSyncBookXandikos(benchmark::State& state) {
  report(state, [] { return sync_book(peers.env["XANDIKOS_BULK_URL_2"], "", ""); });
}
void BM_FirstSyncCalendarRadicale(benchmark::State& state) {
  report(state, [] {
    return sync_calendar(peers.env["RADICALE_URL"], peers.env["RADICALE_USER"], peers.env["RADICALE_PASSWORD"]);
  });
}
void BM_FirstSyncBookRadicale(benchmark::State& state) {
  report(state, [] {
    return sync_book(peers.env["RADICALE_URL"], peers.env["RADICALE_USER"], peers.env["RADICALE_PASSWORD"]);
  });
}
BENCHMARK(BM_FirstSyncCalendarXandikos)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstSyncBookXandikos)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstSyncCalendarRadicale)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstSyncBookRadicale)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else {
      rest.push_back(argv[i]);
    }
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
