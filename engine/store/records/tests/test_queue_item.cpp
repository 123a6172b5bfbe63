/*
 * Checks the client view of a queue item, above all that its payload is a parsed value and that a
 * damaged one cannot spoil the rest.
 */
#include <gtest/gtest.h>

#include "store/records/queue_item.h"

namespace orvane {
namespace {

TEST(QueueJson, ShowsTheItemWithItsPayloadParsed) {
  QueueItem q;
  q.id = "op-1";
  q.account_id = "acc-1";
  q.kind = "move";
  q.payload_json = "{\"uid\":4,\"to\":\"Archive\"}";
  q.status = "pending";
  q.attempts = 1;
  q.next_retry = 1700000060;
  q.last_error = "timeout";
  q.created_at = 1700000000;
  // The payload's keys come back sorted, "to" before "uid", as it was parsed and not copied as
  // text. The submission has no key here.
  EXPECT_EQ(json_dump_safe(queue_json(q)),
            "{\"account_id\":\"acc-1\",\"attempts\":1,\"created_at\":1700000000,\"id\":\"op-1\","
            "\"kind\":\"move\",\"last_error\":\"timeout\",\"next_retry\":1700000060,\"payload\":"
            "{\"to\":\"Archive\",\"uid\":4},\"status\":\"pending\"}");
}

TEST(QueueJson, EmptyOrDamagedPayloadShowsAsAnEmptyObject) {
  // Text after a complete object makes the whole payload invalid, so its good part is not kept.
  for (const char* text : {"", "{\"uid\":", "not json", "{\"a\":1} trailing", "/* c */ {}"}) {
    QueueItem q;
    q.payload_json = text;
    json view = queue_json(q);
    EXPECT_EQ(view["payload"], json::object()) << text;
    EXPECT_NO_THROW(view.dump()) << text;
  }
}

}  // namespace
}  // namespace orvane
