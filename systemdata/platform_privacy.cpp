/*
 * Answers permission questions from the settings file, read anew on each call, so an edit counts
 * from the next question on. Plain queries read without the lock and carry on with empty settings
 * when the file cannot be read. A request may store an answer, so it holds the directory's lock
 * from its read to its write and fails on an unreadable file. Both interpret the stored value
 * through codeIn and so agree on its meaning.
 */
#include "systemdata/platform_privacy.h"

#include "systemdata/platform_files.h"

#include <climits>
#include <cstdint>
#include <cstdio>

namespace orvane::systemdata {

static Json readSettings() {
  std::string error;
  std::optional<Json> settings = platformReadFile(kSettingsFile, error);
  if (!settings) {
    std::fprintf(stderr, "OrvaneSystemData: %s\n", error.c_str());
    return Json::object();
  }
  return std::move(*settings);
}

static std::string settingPrefix(PrivacyEntity entity) {
  return entity == PrivacyEntity::calendar ? "calendar" : "contacts";
}

// Each entity knows only its own word for 4: "limited" for the calendar gives 0, as any unknown
// word does, and counts as not yet determined.
static int codeOfWord(PrivacyEntity entity, const std::string& word) {
  if (word == "restricted") return 1;
  if (word == "denied") return 2;
  if (word == "authorized") return 3;
  if (word == (entity == PrivacyEntity::calendar ? "writeOnly" : "limited")) return 4;
  return 0;
}

// A number beyond the codes' 32 bits is no code the platform gives: it reads
// as -1, which no gate lets through, rather than wrapping into one.
static int codeIn(const Json& settings, PrivacyEntity entity) {
  auto it = settings.find(settingPrefix(entity) + "Authorization");
  if (it == settings.end()) return 0;
  if (it->is_number_integer()) {
    // Compared at full width before narrowing: 4294967299 is 2^32 + 3 and would otherwise come out
    // as 3, authorised.
    if (it->is_number_unsigned()) return it->get<uint64_t>() <= INT_MAX ? it->get<int>() : -1;
    long long code = it->get<long long>();
    return code >= INT_MIN && code <= INT_MAX ? static_cast<int>(code) : -1;
  }
  return it->is_string() ? codeOfWord(entity, it->get<std::string>()) : 0;
}

int platformAuthorizationCode(PrivacyEntity entity) { return codeIn(readSettings(), entity); }

// Settles a request: a pending question takes the configured answer and keeps
// it, as the user's choice would be kept.
static bool settleRequest(PrivacyEntity entity, std::optional<std::string>& error) {
  // Held until return, so of two overlapping requests the second finds the answer the first
  // stored.
  DataDirLock lock;
  if (!lock.held()) {
    error = lock.timedOut() ? lock.error() : "the privacy settings cannot be locked (" + lock.error() + ")";
    return false;
  }
  std::string readError;
  std::optional<Json> read = platformReadFile(kSettingsFile, readError);
  if (!read) {
    // The answer is kept in this file: never write over one we could not read.
    error = "the privacy settings cannot be read (" + readError + ")";
    return false;
  }
  Json settings = std::move(*read);
  std::string prefix = settingPrefix(entity);
  // Looked at before the code, so a configured error fails even an already authorised request and
  // leaves the file unchanged.
  std::string failure = jsonText(settings, (prefix + "AccessError").c_str());
  if (!failure.empty()) {
    error = failure;
    return false;
  }
  int code = codeIn(settings, entity);
  // Only code 0 is settled here; any answer but "grant", an absent one included, stores a denial.
  if (code == 0) {
    bool grant = jsonText(settings, (prefix + "AccessAnswer").c_str()) == "grant";
    code = grant ? 3 : 2;
    settings[prefix + "Authorization"] = grant ? "authorized" : "denied";
    std::string writeError;
    if (!platformWriteFile(kSettingsFile, settings, writeError)) {
      error = writeError;
      return false;
    }
  }
  // A refusal leaves the error unset. Code 4 grants contacts but not the calendar, where it means
  // write-only.
  return code == 3 || (entity == PrivacyEntity::contacts && code == 4);
}

void platformRequestAccess(PrivacyEntity entity, const AccessCompletion& completion) {
  std::optional<std::string> error;
  bool granted = settleRequest(entity, error);
  completion(granted, error);
}

bool ownEntitlement(const std::string& key) {
  Json settings = readSettings();
  auto entitlements = settings.find("entitlements");
  if (entitlements == settings.end()) return true;
  if (!entitlements->is_object()) return false;
  auto value = entitlements->find(key);
  if (value == entitlements->end()) return true;
  // Only a JSON true counts; 1 or "true" gives false.
  return value->is_boolean() && value->get<bool>();
}

}  // namespace orvane::systemdata
