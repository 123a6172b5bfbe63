#pragma once
// The loopback CalDAV servers of the peer harness as the calendar command
// tests meet them: an engine account on one of them, a calendar of the
// test's own, and the curl program reading and changing the server's copy
// from outside the engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "dav/tests/radicale.h"
#include "dav/tests/xandikos.h"
#include "peers/peers_env.h"
#include "store/tests/temp_dir.h"

namespace orvane::testing {

struct DavPeer {
  std::string name;  // for test names
  std::string url;   // the server's root, no trailing slash
  std::string user;
  std::string password;
  std::string (*make_calendar)(const std::string& stem);
};

inline std::string make_radicale_calendar(const std::string& stem) { return make_calendar(stem); }
inline std::string make_xandikos_calendar(const std::string& stem) {
  return make_xandikos_collection(stem);
}

inline std::vector<DavPeer> dav_peers() {
  return {{"Radicale", radicale_url(), peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD"),
           make_radicale_calendar},
          {"Xandikos", xandikos_url(), peers::value("XANDIKOS_USER"), peers::value("XANDIKOS_PASSWORD"),
           make_xandikos_calendar}};
}

struct CurlReply {
  int status = 0;
  std::string body;
  std::string etag;  // as the server wrote it, quotes kept
};

// One request by the curl program to the peer's server; body goes out as
// it is, with the given extra header lines ("If-Match: ...").
inline CurlReply curl(const DavPeer& peer, const std::string& method, const std::string& path,
                      const std::string& body = "", const std::vector<std::string>& headers = {}) {
  TempDir dir;
  std::ofstream(dir.file("body"), std::ios::binary) << body;
  std::string command = "curl -s -o '" + dir.file("out") + "' -D '" + dir.file("head") +
                        "' -w '%{http_code}' -X " + method + " -u '" + peer.user + ":" + peer.password + "'";
  if (!body.empty()) {
    command += " --data-binary @'" + dir.file("body") + "' -H 'Content-Type: text/calendar; charset=utf-8'";
  }
  for (const std::string& h : headers) command += " -H '" + h + "'";
  command += " '" + peer.url + path + "'";
  CurlReply reply;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "cannot run " << command;
    return reply;
  }
  char code[16] = {0};
  size_t n = fread(code, 1, sizeof code - 1, p);
  pclose(p);
  reply.status = std::atoi(std::string(code, n).c_str());
  std::ifstream out(dir.file("out"), std::ios::binary);
  reply.body.assign(std::istreambuf_iterator<char>(out), std::istreambuf_iterator<char>());
  std::ifstream head(dir.file("head"));
  for (std::string line; std::getline(head, line);) {
    if (line.size() > 5 && (line.compare(0, 5, "ETag:") == 0 || line.compare(0, 5, "etag:") == 0)) {
      reply.etag = line.substr(5);
      reply.etag.erase(0, reply.etag.find_first_not_of(' '));
      while (!reply.etag.empty() && (reply.etag.back() == '\r' || reply.etag.back() == ' '))
        reply.etag.pop_back();
    }
  }
  return reply;
}

// Puts a resource on the server; expects it stored.
inline void curl_put(const DavPeer& peer, const std::string& path, const std::string& ics) {
  CurlReply r = curl(peer, "PUT", path, ics);
  EXPECT_TRUE(r.status == 201 || r.status == 204) << peer.name << " PUT " << path << ": " << r.status
                                                  << " " << r.body;
}

}  // namespace orvane::testing
