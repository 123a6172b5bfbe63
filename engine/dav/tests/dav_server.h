#pragma once
// The harness's two DAV servers as another client sees them: who to sign
// in as, and the curl program reading and changing what they hold from
// outside the engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dav/tests/radicale.h"
#include "dav/tests/xandikos.h"
#include "peers/peers_env.h"
#include "store/tests/temp_dir.h"

namespace orvane::testing {

struct DavServer {
  std::string name;  // "Radicale" or "Xandikos", for test names and messages
  std::string url;   // the server's root, no trailing slash
  std::string user;
  std::string password;
};

inline DavServer radicale_server() {
  return {"Radicale", radicale_url(), peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD")};
}
inline DavServer xandikos_server() {
  return {"Xandikos", xandikos_url(), peers::value("XANDIKOS_USER"), peers::value("XANDIKOS_PASSWORD")};
}

struct CurlReply {
  int status = 0;
  std::string body;
  std::string etag;  // as the server wrote it, quotes kept
};

// One request by the curl program to the server; body goes out as it is,
// labelled content_type when one is given, with the extra header lines
// ("If-Match: ...").
inline CurlReply curl(const DavServer& server, const std::string& method, const std::string& path,
                      const std::string& body = "", const std::vector<std::string>& headers = {},
                      const std::string& content_type = "") {
  TempDir dir;
  std::ofstream(dir.file("body"), std::ios::binary) << body;
  std::string command = "curl -s -o '" + dir.file("out") + "' -D '" + dir.file("head") + "' -w '%{http_code}' -X " +
                        method + " -u '" + server.user + ":" + server.password + "'";
  if (!body.empty()) command += " --data-binary @'" + dir.file("body") + "'";
  if (!content_type.empty()) command += " -H 'Content-Type: " + content_type + "'";
  for (const std::string& h : headers) command += " -H '" + h + "'";
  command += " '" + server.url + path + "'";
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
      while (!reply.etag.empty() && (reply.etag.back() == '\r' || reply.etag.back() == ' ')) reply.etag.pop_back();
    }
  }
  return reply;
}

}  // namespace orvane::testing
