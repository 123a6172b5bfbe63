#pragma once
// queue_retry as a test waits for it: the engine's background queue pass
// may claim the item between the retry's reset and the retry's own pass,
// and the reply then says "processing".

#include <chrono>
#include <string>
#include <thread>

#include "daemon/engine_daemon.h"

namespace orvane {

// queue_retry of item id (with extra arguments, "resend" say), its reply as
// the item stands once no pass works on it: where the reply says
// "processing", the item as queue_list shows it once it settles (a minute
// at most), or {queue_id, "done"} once it is gone.
inline json retry_settled(EngineClient& client, const std::string& id, json extra = json::object()) {
  extra["queue_id"] = id;
  const json answered = client.result("queue_retry", extra);
  json reply = answered;
  for (int i = 0; i < 1200 && reply.value("status", "") == "processing"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    reply = json{{"queue_id", id}, {"status", "done"}};
    for (const json& item : client.result("queue_list", json::object())["queue"])
      if (item.value("id", "") == id) reply = item;
  }
  // What the retry's answer told of the retry itself stays.
  if (answered.contains("may_arrive_twice")) reply["may_arrive_twice"] = answered["may_arrive_twice"];
  return reply;
}

}  // namespace orvane
