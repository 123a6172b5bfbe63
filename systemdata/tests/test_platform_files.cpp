// The store files shared between programs: writers take the data
// directory's lock, and every change to a store file, its deletion and the
// directory's own included, is announced.

#include "helper_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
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

// Whether the store holds an event with this title.
bool storeHolds(const DataDir& dir, const std::string& title) {
  Json store = dir.read("calendar.json");
  for (const Json& event : store["events"])
    if (event["title"] == title) return true;
  return false;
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

// A program that holds the lock for longer than a write waits holds up
// nothing else: the helper starts (its socket appears), answers reads, and
// answers the write that cannot wait with an error; once the lock is free,
// writes go through again.
TEST(PlatformFiles, AProgramHoldingTheLockForLongHoldsUpOnlyWrites) {
  DataDir dir;
  grantCalendar(dir);
  int lock = ::open((dir.path / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::string socket = (dir.path / "helper.sock").string();
  HelperProcess helper(dir.path, {"--socket", socket});
  SocketClient client(socket);
  ASSERT_TRUE(client.connected());
  EXPECT_EQ(client.call({{"id", 1}, {"op", "ping"}})["ok"], true);
  client.send(newEvent("blocked"));
  Json reply = client.reply(20000);
  EXPECT_EQ(reply,
            Json({{"id", "blocked"}, {"ok", false}, {"error", "save failed: store locked by another program"}}));
  EXPECT_EQ(client.call({{"id", 2}, {"op", "listCalendars"}})["ok"], true);
  EXPECT_EQ(client.call({{"id", 3}, {"op", "listEvents"}, {"startMs", 0}, {"endMs", 10}})["result"]["events"],
            Json::array());
  ::close(lock);
  EXPECT_EQ(client.call(newEvent("free"))["ok"], true);
  EXPECT_TRUE(storeHolds(dir, "free"));
  EXPECT_FALSE(storeHolds(dir, "blocked"));
}

// Another program writes the store in place, keeping its size, and sets its
// modification time back (`cp -p`, `touch -r`): the helper still sees the
// change, by the change time no program can set, and the next event it
// creates joins the store as the other program left it.
TEST(PlatformFiles, AnOutsideWriteKeepingSizeAndModificationTimeIsSeen) {
  DataDir dir;
  grantCalendar(dir);
  Json store = calendarStore();
  store["events"] = {{{"id", "e"}, {"calendarId", "home"}, {"title", "Alpha"}, {"startMs", 0}, {"endMs", 1}}};
  dir.write("calendar.json", store);
  HelperProcess helper(dir.path);
  auto titles = [&] {
    std::set<std::string> out;
    Json reply = helper.call({{"op", "listEvents"}, {"startMs", 0}, {"endMs", 10}});
    for (const Json& event : reply["result"]["events"]) out.insert(event["title"]);
    return out;
  };
  EXPECT_EQ(titles(), std::set<std::string>{"Alpha"});
  // The clock the system stamps files with moves in steps of some ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string path = (dir.path / "calendar.json").string();
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string text;
  {
    std::ifstream in(path);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = text.find("Alpha");
  ASSERT_NE(at, std::string::npos);
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, "Omega", 5, static_cast<off_t>(at)), 5);
  ::close(fd);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  EXPECT_EQ(helper.call(newEvent("new"))["ok"], true);
  EXPECT_TRUE(storeHolds(dir, "Omega"));
  EXPECT_FALSE(storeHolds(dir, "Alpha"));
  EXPECT_TRUE(storeHolds(dir, "new"));
  EXPECT_EQ(titles(), (std::set<std::string>{"Omega", "new"}));
}

// Fills the pipe of the helper's standard output, as a client that reads
// nothing lets it fill: the helper's next line cannot be written. The lines
// put there read as events named "filler".
void fillOutput(HelperProcess& helper) {
  ASSERT_GE(::fcntl(helper.reader.fd, F_SETPIPE_SZ, 4096), 0);
  std::string output = "/proc/" + std::to_string(helper.pid) + "/fd/1";
  int fd = ::open(output.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0) << output;
  const std::string filler = "{\"event\":\"filler\"}\n";
  while (::write(fd, filler.data(), filler.size()) > 0) {
  }
  EXPECT_EQ(errno, EAGAIN);
  ::close(fd);
}

// A client that stops reading its replies holds up its own helper only: the
// store's lock is let go once the new event is saved, before the reply.
TEST(PlatformFiles, AClientThatDoesNotReadHoldsUpNoOtherWriter) {
  DataDir dir;
  grantCalendar(dir);
  HelperProcess stalled(dir.path), other(dir.path);
  ASSERT_EQ(stalled.call({{"op", "ping"}})["ok"], true);
  fillOutput(stalled);
  stalled.send(newEvent("stalled"));
  for (int i = 0; i < 500 && !storeHolds(dir, "stalled"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(storeHolds(dir, "stalled"));
  Json reply = other.call(newEvent("other"));
  EXPECT_EQ(reply["ok"], true) << reply;
  EXPECT_TRUE(storeHolds(dir, "other"));
  // Read at last, the stalled helper's reply is there.
  EXPECT_EQ(stalled.reply()["id"], "stalled");
}

// A write cut short by a crash leaves its temporary file; the next start
// removes those of this program's own writes, once no writer holds the lock,
// and answers meanwhile.
TEST(PlatformFiles, StaleTemporariesAreRemovedAtStart) {
  DataDir dir;
  grantCalendar(dir);
  const std::vector<std::string> stale = {".calendar.json.aB3xYz", ".settings.json.000000"};
  const std::vector<std::string> others = {".calendar.json.tmp", ".calendar.json.aB3xY",
                                           ".calendar.json.aB3x-z", ".contacts.json.aB3xYz",
                                           "calendar.json.aB3xYz", ".notes.json.aB3xYz"};
  for (const std::string& name : stale) dir.writeText(name, "{\"cut");
  for (const std::string& name : others) dir.writeText(name, "keep");
  // Another writer holds the lock: its temporary may be one of these.
  int lock = ::open((dir.path / "store.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  HelperProcess helper(dir.path);
  EXPECT_EQ(helper.call({{"op", "ping"}})["ok"], true);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const std::string& name : stale) EXPECT_TRUE(fs::exists(dir.path / name)) << name;
  ::close(lock);
  auto staleLeft = [&] {
    for (const std::string& name : stale)
      if (fs::exists(dir.path / name)) return true;
    return false;
  };
  for (int i = 0; i < 500 && staleLeft(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(staleLeft());
  for (const std::string& name : others) EXPECT_TRUE(fs::exists(dir.path / name)) << name;
}

// Under a umask that lets everyone in, the directories the program makes
// are still the owner's alone; one that exists keeps its mode.
TEST(PlatformFiles, DataDirectoryIsMadeForTheOwnerAlone) {
  auto mode = [](const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_mode & 07777;
  };
  for (const bool parentExists : {false, true}) {
    SCOPED_TRACE(parentExists ? "~/.orvane exists" : "nothing exists");
    DataDir home;
    if (parentExists) {
      fs::create_directory(home.path / ".orvane");
      ::chmod((home.path / ".orvane").c_str(), 0755);
    }
    mode_t mask = ::umask(0);
    HelperProcess helper(home.path, {}, {"HOME=" + home.path.string(), "ORVANE_SYSTEMDATA_DIR="});
    ::umask(mask);
    ASSERT_EQ(helper.call({{"op", "ping"}})["ok"], true);
    EXPECT_EQ(mode(home.path / ".orvane"), parentExists ? 0755u : 0700u);
    EXPECT_EQ(mode(home.path / ".orvane" / "systemdata"), 0700u);
  }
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
