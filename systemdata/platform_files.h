#pragma once
// Linux stand-in for the system stores: JSON files in one private directory.

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace orvane::systemdata {

using Json = nlohmann::json;

// ORVANE_SYSTEMDATA_DIR, else ~/.orvane/systemdata.
std::filesystem::path platformDataDir();

// Creates the data directory (mode 0700) when it is missing.
void platformEnsureDataDir();

// Reads one file of the data directory. A missing file reads as an empty
// object; an unreadable file, or one that is not a JSON object, gives none
// and the reason in `error`.
std::optional<Json> platformReadFile(const std::string& name, std::string& error);

// Replaces one file of the data directory as a whole: temporary file, mode
// 0600, fsync, rename. Readers never see half a file.
bool platformWriteFile(const std::string& name, const Json& value, std::string& error);

// Held around every read-modify-write of a store file: access completions run
// on threads of their own, beside the reader thread.
std::mutex& platformFileLock();

// Lenient accessors for the store files, which people may edit by hand.
std::string jsonText(const Json& object, const char* key);
bool jsonFlag(const Json& object, const char* key, bool fallback);
std::optional<double> jsonNumber(const Json& object, const char* key);
// A number taken as an integer (fraction dropped); none when absent, not a
// number or outside [lo, hi].
std::optional<long long> jsonInteger(const Json& object, const char* key, long long lo,
                                     long long hi);

// Calls `calendarChanged` or `contactsChanged` on a thread of its own each
// time the calendar or contacts file is replaced or rewritten, by this process
// or another.
void platformWatchStores(std::function<void()> calendarChanged,
                         std::function<void()> contactsChanged);

}  // namespace orvane::systemdata
