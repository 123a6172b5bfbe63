#pragma once
// Agent policy settings: the keys of the store's agent_meta table, their
// defaults and the readers that turn their texts into numbers. Values are
// texts: integers in plain decimal, flags "1" or "0". Nothing is cached, so
// a setting changed on one connection holds for the next read anywhere.

#include <string>

#include "store/store.h"

namespace orvane {

// Global keys.
inline constexpr const char* kRetentionDaysKey = "audit_retention_days";  // 0 = never prune
inline constexpr const char* kSendWindowKey = "send_window_sec";          // the undo window
inline constexpr const char* kDefaultAgentKey = "default_agent_id";
// Per-agent names, stored under send_meta_key(agent id, name).
inline constexpr const char* kSendCapName = "send_cap";  // sends per hour; 0 = draft-only
inline constexpr const char* kSendStrictName = "send_strict";
inline constexpr const char* kSendAckName = "send_ack";  // the send tier's risk confirmed

inline constexpr int kDefaultRetentionDays = 90;
inline constexpr int kDefaultSendWindow = 30;
inline constexpr int kDefaultSendCap = 10;
inline constexpr int kMaxRetentionDays = 3650;
inline constexpr int kMaxSendWindow = 600;
inline constexpr int kMaxSendCap = 10000;

// name + ":" + agent id.
std::string send_meta_key(const std::string& agent_id, const std::string& name);

// A stored setting text read as a decimal int: leading white space is
// skipped, a sign is allowed and reading stops at the first non-digit
// ("45x" is 45). Text that does not begin with a number, or a number beyond
// the 32-bit range, gives def.
int setting_int(const std::string& text, int def);
// The key's value through setting_int; def also when the key is absent.
int meta_int(Store& store, const std::string& key, int def);
// True only for the stored text "1".
bool meta_flag(Store& store, const std::string& key);

// The agent's hourly send cap in 0..10000 and the undo window in 0..600
// seconds: meta_int clamped to the range.
int send_cap_of(Store& store, const std::string& agent_id);
int send_window_sec(Store& store);

}  // namespace orvane
