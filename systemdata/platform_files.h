#pragma once
// Linux stand-in for the system stores: JSON files in one private directory.
//
// Every program that changes a file of the directory takes the directory's
// lock first (an exclusive flock on its file "store.lock") and holds it from
// the read of the file to the rename of its new version: two writers that
// overlap would each write back what they read and lose the other's change.
// Readers need no lock, as files are only ever replaced whole.

#include "systemdata/json_reading.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace orvane::systemdata {

// ORVANE_SYSTEMDATA_DIR, else ~/.orvane/systemdata.
std::filesystem::path platformDataDir();

// Creates the data directory (mode 0700) when it is missing.
void platformEnsureDataDir();

// Holds the data directory's lock from construction to destruction, waiting
// for other holders, threads of this process included.
class DataDirLock {
 public:
  DataDirLock();
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // False when the lock could not be taken; `error()` tells why.
  bool held() const { return fd_ >= 0; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

// Reads one file of the data directory. A missing file reads as an empty
// object; an unreadable file, or one that is not a JSON object, gives none
// and the reason in `error`.
std::optional<Json> platformReadFile(const std::string& name, std::string& error);

// Replaces one file of the data directory as a whole: temporary file, mode
// 0600, fsync, rename. Readers never see half a file. The caller holds the
// DataDirLock.
bool platformWriteFile(const std::string& name, const Json& value, std::string& error);

// Calls `calendarChanged` or `contactsChanged` on a thread of its own each
// time the calendar or contacts file is written, replaced, moved away or
// deleted, by this process or another, and both when the data directory
// itself is deleted or moved (it is then made again and watched anew).
void platformWatchStores(std::function<void()> calendarChanged,
                         std::function<void()> contactsChanged);

}  // namespace orvane::systemdata
