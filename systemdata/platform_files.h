#pragma once
// Linux stand-in for the system stores: JSON files in one private directory.
//
// Every program that changes a file of the directory takes the directory's
// lock first (an exclusive flock on its file "store.lock") and holds it from
// the read of the file to the rename of its new version: two writers that
// overlap would each write back what they read and lose the other's change.
// Readers need no lock, as files are only ever replaced whole.

#include "systemdata/json_reading.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::systemdata {

// The store files of the data directory.
inline constexpr const char* kCalendarFile = "calendar.json";
inline constexpr const char* kContactsFile = "contacts.json";
inline constexpr const char* kSettingsFile = "settings.json";

// ORVANE_SYSTEMDATA_DIR, else ~/.orvane/systemdata.
std::filesystem::path platformDataDir();

// Creates the missing directories of `dir`, each for the owner alone (0700),
// and leaves those that exist as they are. False when one cannot be made.
bool platformCreatePrivateDirectories(const std::filesystem::path& dir);

// Creates the data directory and its missing parents (mode 0700).
void platformEnsureDataDir();

// Removes the temporary files of this program's writes that a crash left in
// the data directory, on a thread of its own once it holds the directory's
// lock, so that no write in progress loses its file and a program holding
// the lock holds up nothing else.
void platformRemoveStaleTemporaries();

// How long a write waits for another program to let go of the lock before
// it fails: a program holding it for longer must not hold up the client's
// other requests.
inline constexpr std::chrono::milliseconds kStoreLockPatience{5000};
inline constexpr const char* kStoreLockedError = "store locked by another program";

// Holds the data directory's lock from construction to destruction, waiting
// for other holders, threads of this process included, at most `patience`
// (milliseconds::max(): for as long as they hold it).
class DataDirLock {
 public:
  explicit DataDirLock(std::chrono::milliseconds patience = kStoreLockPatience);
  ~DataDirLock();
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;

  // False when the lock could not be taken; `error()` tells why, which is
  // kStoreLockedError when another holder kept it past the patience.
  bool held() const { return fd_ >= 0; }
  bool timedOut() const { return timedOut_; }
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  bool timedOut_ = false;
  std::string error_;
};

// One version of a file. A file replaced whole may get the inode number its
// old version had (ext4 hands a freed one out again at once), and one
// written in place may keep its size and have its modification time set
// back (`cp -p`, `touch -r`); the change time, which the system sets on
// every change and no program can set, tells those apart.
struct FileVersion {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modifiedNs = 0, changedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// Reads one file of the data directory as text into `text`, and its version
// into `version`. A missing file reads as empty text.
enum class FileRead { read, unchanged, failed };
// When the file is still the version `known`, nothing is read: `unchanged`.
// An unreadable file gives `failed` and the reason in `error`.
FileRead platformReadText(const std::string& name, const std::optional<FileVersion>& known,
                          std::string& text, FileVersion& version, std::string& error);

// "<the file's path> is <what>", telling what is wrong with the file `name`
// of the data directory.
std::string platformFileError(const std::string& name, const std::string& what);

// Reads one file of the data directory. A missing file reads as an empty
// object; an unreadable file, or one that is not a JSON object, gives none
// and the reason in `error`.
std::optional<Json> platformReadFile(const std::string& name, std::string& error);

// Replaces one file of the data directory as a whole with the bytes of
// `pieces`, one after the other: temporary file, mode 0600, fsync, rename.
// Readers never see half a file. On success `written` (when given) is the
// version now in place. The caller holds the DataDirLock.
bool platformWriteFile(const std::string& name, const std::vector<std::string_view>& pieces,
                       FileVersion* written, std::string& error);
// The same with `value` encoded as indented JSON.
bool platformWriteFile(const std::string& name, const Json& value, std::string& error);

// Calls `calendarChanged` or `contactsChanged` on a thread of its own each
// time the calendar or contacts file is written, replaced, moved away or
// deleted, by this process or another, and both when the data directory
// itself is deleted or moved (it is then made again and watched anew).
void platformWatchStores(std::function<void()> calendarChanged,
                         std::function<void()> contactsChanged);

}  // namespace orvane::systemdata
