#pragma once
// Linux stand-in for the system stores: JSON files in one private directory.
//
// Every program that changes a file of the directory takes the directory's
// lock first (an exclusive flock on its file "store.lock") and holds it from
// the read of the file to the rename of its new version: two writers that
// overlap would each write back what they read and lose the other's change.
// Readers need no lock, as files are only ever replaced whole.

#include "systemdata/json_reading.h"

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
// the data directory. Takes the directory's lock, so that no write in
// progress loses its file.
void platformRemoveStaleTemporaries();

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

// One version of a file. Files are replaced whole, so a new version is a new
// inode; one written in place has changed its size or modification time.
struct FileVersion {
  bool exists = false;
  uint64_t device = 0, inode = 0;
  int64_t size = 0, modifiedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// Reads one file of the data directory as text into `text`, and its version
// into `version`. A missing file reads as empty text.
enum class FileRead { read, unchanged, failed };
// When the file is still the version `known`, nothing is read: `unchanged`.
// An unreadable file gives `failed` and the reason in `error`.
FileRead platformReadText(const std::string& name, const std::optional<FileVersion>& known,
                          std::string& text, FileVersion& version, std::string& error);

// The JSON object that `text`, read from the file `name` of the data
// directory, holds; none, with the reason in `error`, when it holds none.
std::optional<Json> platformParseFile(const std::string& name, std::string_view text,
                                      std::string& error);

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
