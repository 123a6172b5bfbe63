#pragma once
// A collection another client removes while a sync runs: the fault proxy
// holds the answer of one request of the sync, the collection is deleted
// on the server meanwhile, then the answer goes on.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "dav/dav_client.h"
#include "peers/dav_fault_proxy.h"

namespace orvane::testing {

// When the collection goes: after the listing of the home named it (its
// sync-collection then answers 404), or after its sync-collection listed a
// change (the multiget answers 404).
struct RemovalMoment {
  const char* what;
  const char* method;    // of the request whose answer is held
  const char* body_has;  // a text of that request's body
  bool on_home;          // the request goes to the home, not the collection
};
inline const RemovalMoment kRemovalMoments[] = {
    {"removed after the listing", "PROPFIND", "<resourcetype/>", true},
    {"removed after its sync-collection", "REPORT", "<sync-collection", false},
};

// Runs sync while the collection at path (under home) is removed at the
// given moment, through dav (beside the proxy); returns what sync returned.
template <class Sync>
auto sync_while_removed(peers::DavFaultProxy& proxy, const RemovalMoment& moment, const std::string& home,
                        const CalDav& dav, const std::string& path, Sync sync) -> decltype(sync()) {
  proxy.clear();
  proxy.add({.fault = peers::DavFaultProxy::Fault::hold, .method = moment.method,
             .path_prefix = moment.on_home ? home : path, .body_has = moment.body_has, .times = 1});
  decltype(sync()) out;
  std::thread running([&] { out = sync(); });
  for (int i = 0; i < 400 && proxy.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(proxy.held(), 1);
  EXPECT_EQ(dav.request("DELETE", dav.resolve(path), "", "", {}).status / 100, 2);
  proxy.release();
  running.join();
  proxy.clear();
  return out;
}

}  // namespace orvane::testing
