#include "runtime/store_health_record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A verdict serves a later start only for the very file it was found for,
// and only once.
TEST(StoreHealthRecord, ServesOnceAndOnlyForTheUnchangedFile) {
  TempDir dir;
  const std::string db = dir.file("engine.db");
  const struct {
    const char* change;
    std::function<void()> between;
    std::optional<bool> served;
  } cases[] = {
      {"nothing", [] {}, false},
      {"a byte appended", [&] { std::ofstream(db, std::ios::app) << 'x'; }, std::nullopt},
      {"same size rewritten", [&] { std::ofstream(db, std::ios::in | std::ios::out) << 'y'; },
       std::nullopt},
      {"mode changed", [&] { chmod(db.c_str(), 0640); }, std::nullopt},
      {"file replaced",
       [&] {
         std::ofstream(db + ".new") << "database";
         std::filesystem::rename(db + ".new", db);
       },
       std::nullopt},
      {"writes waiting in a WAL", [&] { std::ofstream(db + "-wal") << "frames"; }, std::nullopt},
      {"an empty WAL", [&] { std::ofstream(db + "-wal").flush(); }, false},
      {"record garbled", [&] { std::ofstream(db + ".health") << "orvane-health-1 fine"; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(db + "-wal");
    std::ofstream(db, std::ios::trunc) << "database";
    health_record_save(db, false);
    // File times move in clock ticks of a few milliseconds; a change comes
    // a tick later at the least.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.between();
    EXPECT_EQ(health_record_take(db), c.served) << c.change;
    EXPECT_FALSE(std::filesystem::exists(db + ".health")) << c.change;
    EXPECT_EQ(health_record_take(db), std::nullopt) << c.change << ": served twice";
  }

  std::filesystem::remove(db + "-wal");
  health_record_save(db, true);
  EXPECT_EQ(health_record_take(db), true);

  // Nothing is recorded for a database whose WAL still holds writes.
  std::ofstream(db + "-wal") << "frames";
  health_record_save(db, true);
  EXPECT_FALSE(std::filesystem::exists(db + ".health"));
}

}  // namespace
}  // namespace orvane
