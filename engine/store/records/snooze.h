#pragma once
// One snoozed message. The store reads only the two keys and the due time;
// every other field belongs to the snooze commands and is kept as written.

#include <cstdint>
#include <string>

#include "store/base/json_util.h"

namespace orvane {

struct SnoozeRow {
  std::string message_id;  // the message's store id; the key, never empty
  std::string account_id;
  std::string stable_id;  // a second key that survives re-syncs; empty when none
  std::string from_folder;
  std::string snoozed_folder;
  std::string preset;
  std::string subject;
  std::string status;
  std::string dead_reason;
  // Times in epoch milliseconds.
  int64_t due_at_ms = 0;  // the list order
  int64_t created_at_ms = 0;
  int64_t message_date_ms = 0;
  int64_t dead_at_ms = 0;
};

// The record's JSON form: all thirteen fields under their own names.
json snooze_row_json(const SnoozeRow& s);
// The record from that form; a field that is absent or of another type is
// empty or 0.
SnoozeRow snooze_row_from_json(const json& j);

}  // namespace orvane
