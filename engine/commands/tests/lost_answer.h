#pragma once
// A command whose server write is carried out but whose answer never
// reaches the engine: the fault proxy holds the answer of the write's PUT
// past the engine's time-out (the engine started with ORVANE_DAV_TIMEOUT
// of kLostAnswerTimeout), or the engine is killed while it is held. Or
// the answer comes late but in time, the test's steps made meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "commands/tests/account_daemon.h"
#include "daemon/ipc_client.h"
#include "peers/dav_fault_proxy.h"

namespace orvane::testing {

// The engine's time-out for the tests of a lost answer, in seconds.
inline const char* const kLostAnswerTimeout = "4";

class LostAnswer {
 public:
  // Sends cmd on a connection of its own, its write's PUT to href held by
  // proxy (the first PUT whose body holds body_has, when given: a merge the
  // write makes after a first PUT was refused; or the first request of
  // another method, such as the GET that reads the server's copy first);
  // returns once the answer is held.
  LostAnswer(AccountDaemon& engine, peers::DavFaultProxy& proxy, const std::string& href, const std::string& cmd,
             const json& args, const std::string& body_has = "", const std::string& method = "PUT")
      : engine_(engine), proxy_(proxy), ipc_(engine.daemon().socket_path()) {
    proxy_.add({.fault = peers::DavFaultProxy::Fault::hold,
                .method = method,
                .path_prefix = href,
                .body_has = body_has,
                .times = 1});
    EXPECT_TRUE(ipc_.handshake(engine.daemon().token()));
    ipc_.send_json({{"id", "lost"}, {"cmd", cmd}, {"args", args}});
    for (int i = 0; i < 400 && proxy_.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(proxy_.held(), 1) << "the write's answer is not held";
  }

  // The engine gives up waiting; then the held answer goes on, too late.
  // The command's reply, which the test expects to leave its item pending
  // (the reply says processing where the engine's background pass took the
  // item first: its status is then read once that pass has let it go).
  json given_up() {
    json reply = ipc_.read_json(60000);
    const std::string status = status_once_idle(engine_, reply["result"].value("queued_op", ""),
                                                reply["result"].value("queue_status", ""));
    proxy_.release();
    EXPECT_EQ(status, "pending") << reply;
    return reply["result"];
  }

  // The held answer goes on in time: the command's reply.
  json answered() {
    proxy_.release();
    return ipc_.read_json(60000)["result"];
  }

  // The engine killed while the answer is held, and started again; returns
  // once its queue is empty (false when it did not come back).
  bool killed() {
    if (!engine_.restart()) return false;
    proxy_.release();
    for (int i = 0; i < 400 && !engine_.column("SELECT id FROM op_queue").empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }

 private:
  AccountDaemon& engine_;
  peers::DavFaultProxy& proxy_;
  IpcClient ipc_;
};

}  // namespace orvane::testing
