#pragma once
// The loopback CalDAV servers of the peer harness as the calendar command
// tests meet them: a calendar of the test's own on either, and resources
// put there from outside the engine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dav/tests/dav_server.h"
#include "dav/tests/radicale.h"
#include "dav/tests/xandikos.h"

namespace orvane::testing {

inline std::vector<DavServer> dav_peers() { return {radicale_server(), xandikos_server()}; }

// Makes a calendar of its own on the server; returns its path.
inline std::string make_calendar(const DavServer& server, const std::string& stem) {
  return server.name == "Radicale" ? make_calendar(stem) : make_xandikos_collection(stem);
}

// Puts a resource on the server; expects it stored.
inline void curl_put(const DavServer& peer, const std::string& path, const std::string& ics) {
  CurlReply r = curl(peer, "PUT", path, ics, {}, "text/calendar; charset=utf-8");
  EXPECT_TRUE(r.status == 201 || r.status == 204) << peer.name << " PUT " << path << ": " << r.status
                                                  << " " << r.body;
}

}  // namespace orvane::testing
