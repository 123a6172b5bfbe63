/*
 * Reads agent settings from the store on each call, parses them as integers or flags, and clamps
 * the send cap and undo window after parsing.
 */
#include "agent/agent_policy.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace orvane {

std::string send_meta_key(const std::string& agent_id, const std::string& name) {
  return name + ":" + agent_id;
}

int setting_int(const std::string& text, int def) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(begin, &end, 10);  // skips leading white space
  // strtoll reports overflow only through errno, hence the reset above; the int limits catch
  // values like 3000000000 that fit a long long.
  if (end == begin || errno == ERANGE || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max()) {
    return def;
  }
  return static_cast<int>(v);
}

int meta_int(Store& store, const std::string& key, int def) {
  return setting_int(store.agent_meta_get(key, std::to_string(def)), def);
}

bool meta_flag(Store& store, const std::string& key) {
  return store.agent_meta_get(key, "0") == "1";
}

int send_cap_of(Store& store, const std::string& agent_id) {
  // A stored "-5" gives 0 and "20000" gives 10000, while unreadable text gives the default 10.
  return std::clamp(meta_int(store, send_meta_key(agent_id, kSendCapName), kDefaultSendCap), 0,
                    kMaxSendCap);
}

int send_window_sec(Store& store) {
  return std::clamp(meta_int(store, kSendWindowKey, kDefaultSendWindow), 0, kMaxSendWindow);
}

}  // namespace orvane
