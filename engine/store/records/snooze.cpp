/*
 * Converts a snooze record to JSON and back under the same thirteen keys. The two functions have
 * to change together: a key renamed in one alone would read back as empty or 0, with no error to
 * show for it.
 */
#include "store/records/snooze.h"

namespace orvane {

json snooze_row_json(const SnoozeRow& s) {
  return json{{"message_id", s.message_id},
              {"account_id", s.account_id},
              {"stable_id", s.stable_id},
              {"from_folder", s.from_folder},
              {"snoozed_folder", s.snoozed_folder},
              {"preset", s.preset},
              {"due_at_ms", s.due_at_ms},
              {"created_at_ms", s.created_at_ms},
              {"subject", s.subject},
              {"message_date_ms", s.message_date_ms},
              {"status", s.status},
              {"dead_reason", s.dead_reason},
              {"dead_at_ms", s.dead_at_ms}};
}

// The key is not checked here: without "message_id" the row comes back with an empty one.
SnoozeRow snooze_row_from_json(const json& j) {
  SnoozeRow s;
  s.message_id = js_value(j, "message_id", "");
  s.account_id = js_value(j, "account_id", "");
  s.stable_id = js_value(j, "stable_id", "");
  s.from_folder = js_value(j, "from_folder", "");
  s.snoozed_folder = js_value(j, "snoozed_folder", "");
  s.preset = js_value(j, "preset", "");
  // The type is named because a time in milliseconds, such as 1700000000000, is far beyond a
  // 32-bit int.
  s.due_at_ms = js_value<long long>(j, "due_at_ms", 0);
  s.created_at_ms = js_value<long long>(j, "created_at_ms", 0);
  s.subject = js_value(j, "subject", "");
  s.message_date_ms = js_value<long long>(j, "message_date_ms", 0);
  s.status = js_value(j, "status", "");
  s.dead_reason = js_value(j, "dead_reason", "");
  s.dead_at_ms = js_value<long long>(j, "dead_at_ms", 0);
  return s;
}

}  // namespace orvane
