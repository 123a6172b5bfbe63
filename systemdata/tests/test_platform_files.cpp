// The store files shared between programs: writers take the data
// directory's lock, and every change to a store file, its deletion and the
// directory's own included, is announced.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <sys/file.h>

#include <set>

using namespace sdtest;

namespace {

Json calendarStore() {
  return {{"defaultCalendarId", "home"}, {"calendars", {{{"id", "home"}, {"title", "Home"}}}}};
}

void grantCalendar(const DataDir& dir) {
  dir.write("settings.json", {{"calendarAuthorization", "authorized"}});
  dir.write("calendar.json", calendarStore());
}

Json newEvent(const std::string& title) {
  return {{"op", "createEvent"}, {"id", title}, {"event", {{"title", title}, {"startMs", 0}, {"endMs", 1}}}};
}

TEST(PlatformFiles, TwoHelpersWritingOneStoreLoseNothing) {
  DataDir dir;
  grantCalendar(dir);
  const int perHelper = 300;
  HelperProcess first(dir.path), second(dir.path);
  // Each program gets all its requests at once, so that their writes overlap.
  auto run = [&](HelperProcess& helper, const std::string& prefix) {
    std::string batch;
    for (int i = 0; i < perHelper; ++i) batch += newEvent(prefix + std::to_string(i)).dump() + "\n";
    helper.sendRaw(batch);
    for (int i = 0; i < perHelper; ++i) {
      Json reply = helper.reply(30000);
      EXPECT_EQ(reply["ok"], true) << reply;
    }
  };
  std::thread other([&] { run(first, "a"); });
  run(second, "b");
  other.join();
  std::set<std::string> titles;
  Json stored = dir.read("calendar.json");
  for (const Json& event : stored["events"]) titles.insert(event["title"]);
  EXPECT_EQ(titles.size(), 2u * perHelper);
}

// Another program that follows the rule holds the lock: the helper waits
// for it before it reads the store, and so keeps the other's change.
TEST(PlatformFiles, WriterWaitsForAnotherHoldingTheLock) {
  DataDir dir;
  grantCalendar(dir);
  HelperProcess helper(dir.path);
  int lock = ::open((dir.path / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  helper.send(newEvent("helper"));
  EXPECT_FALSE(helper.reader.readLine(300));
  Json store = calendarStore();
  store["events"] = {{{"id", "other"}, {"calendarId", "home"}, {"title", "other"}, {"startMs", 0}, {"endMs", 1}}};
  dir.write("calendar.json", store);
  ::close(lock);
  ASSERT_EQ(helper.reply()["ok"], true);
  std::set<std::string> titles;
  Json stored = dir.read("calendar.json");
  for (const Json& event : stored["events"]) titles.insert(event["title"]);
  EXPECT_EQ(titles, (std::set<std::string>{"helper", "other"}));
}

TEST(PlatformFiles, DeletionsAndReplacementsAreAnnounced) {
  DataDir dir;
  dir.write("calendar.json", calendarStore());
  dir.write("contacts.json", {{"contacts", Json::array()}});
  HelperProcess helper(dir.path);
  EXPECT_EQ(helper.call({{"op", "ping"}})["ok"], true);  // the watcher is in place

  fs::remove(dir.path / "calendar.json");
  EXPECT_TRUE(helper.event("calendarChanged"));
  fs::rename(dir.path / "contacts.json", dir.path / "contacts.old");
  EXPECT_TRUE(helper.event("contactsChanged"));
  dir.write("other.json", Json::object());
  fs::rename(dir.path / "other.json", dir.path / "calendar.json");
  EXPECT_TRUE(helper.event("calendarChanged"));

  // The whole directory goes: both stores with it; its successor is watched.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved away" : "deleted");
    if (moved) fs::rename(dir.path, dir.path.string() + ".old");
    else fs::remove_all(dir.path);
    EXPECT_TRUE(helper.event("calendarChanged"));
    EXPECT_TRUE(helper.event("contactsChanged"));
    ASSERT_TRUE(fs::is_directory(dir.path));
    helper.events.clear();
    dir.write("contacts.json", {{"contacts", Json::array()}});
    EXPECT_TRUE(helper.event("contactsChanged"));
  }
  fs::remove_all(dir.path.string() + ".old");
}

}  // namespace
