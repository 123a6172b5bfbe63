#pragma once
// queue_retry as a test waits for it: the engine's background queue pass
// may claim the item between the retry's reset and the retry's own pass,
// and the reply then says "processing".

#include <chrono>
#include <string>
#include <thread>

#include "daemon/engine_daemon.h"

namespace orvane {

// Item id as queue_list shows it once no queue pass works on it (a minute
// at most), or {queue_id, "done"} once it is gone.
inline json queue_item_once_idle(EngineClient& client, const std::string& id) {
  json item = json{{"queue_id", id}, {"status", "processing"}};
  for (int i = 0; i < 1200 && item.value("status", "") == "processing"; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    item = json{{"queue_id", id}, {"status", "done"}};
    const json queue = client.result("queue_list", json::object())["queue"];
    for (const json& listed : queue)
      if (listed.value("id", "") == id) item = listed;
  }
  return item;
}

// queue_retry of item id (with extra arguments, "resend" say), its reply as
// the item stands once no pass works on it: where the reply says
// "processing", the item once it settles (queue_item_once_idle), with the
// answer's may_arrive_twice.
inline json retry_settled(EngineClient& client, const std::string& id, json extra = json::object()) {
  extra["queue_id"] = id;
  const json answered = client.result("queue_retry", extra);
  if (answered.value("status", "") != "processing") return answered;
  json reply = queue_item_once_idle(client, id);
  // What the retry's answer told of the retry itself stays.
  if (answered.contains("may_arrive_twice")) reply["may_arrive_twice"] = answered["may_arrive_twice"];
  return reply;
}

// Item id once it settles other than "pending": as no pass works on it
// (queue_item_once_idle), then while pending, queue_retry of it (tries
// times at most). A try that met the engine's time-out (on a loaded
// machine, a server slow to answer) leaves the item pending, due again
// only once its back-off has passed.
inline json retried_while_pending(EngineClient& client, const std::string& id, int tries = 5) {
  json item = queue_item_once_idle(client, id);
  for (int i = 0; i < tries && item.value("status", "") == "pending"; ++i) item = retry_settled(client, id);
  return item;
}

}  // namespace orvane
