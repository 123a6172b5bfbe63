#pragma once
// The harness's two DAV servers as another client sees them: who to sign
// in as, the curl program reading and changing what they hold from outside
// the engine, and Python readers of what it wrote.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dav/dav_xml.h"
#include "dav/tests/radicale.h"
#include "dav/tests/xandikos.h"
#include "peers/peers_env.h"
#include "store/base/json_util.h"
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
// Radicale as a user of the test's own, whose home ("/name/") lists only
// what the test makes there (see radicale_own_user).
inline DavServer radicale_own_server(const std::string& stem) {
  RadicaleUser u = radicale_own_user(stem);
  return {"Radicale", radicale_url(), u.name, u.password};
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

// The hrefs of the members of the collection at path, as the server lists
// them (a PROPFIND of depth 1; the collection itself left out).
inline std::vector<std::string> member_hrefs(const DavServer& server, const std::string& path) {
  CurlReply r = curl(server, "PROPFIND", path,
                     "<?xml version=\"1.0\"?><propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>",
                     {"Depth: 1"}, "application/xml");
  EXPECT_EQ(r.status, 207) << path << " " << r.body;
  std::vector<std::string> hrefs;
  for (const std::string& block : response_blocks(r.body)) {
    std::string href = elem_text(block, "href");
    if (!href.empty() && href.back() != '/') hrefs.push_back(href);
  }
  return hrefs;
}

// What a Python program (script, run by Debian's interpreter with the text
// in the file named by its first argument) prints as JSON about text; null,
// and a test failure, when it fails or prints no JSON object.
inline json python_read(const std::string& script, const std::string& text) {
  TempDir dir;
  std::ofstream(dir.file("read.py")) << script;
  std::ofstream(dir.file("input"), std::ios::binary) << text;
  std::string command = "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("input") + "' 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  json parsed = json::parse(out, nullptr, false);
  if (status != 0 || !parsed.is_object()) {
    ADD_FAILURE() << "Python cannot read:\n" << text << "\n" << out;
    return json();
  }
  return parsed;
}

// The events of an iCalendar text as Python's icalendar reads them:
// {"events": [{"uid", "summary", "start"}]}, start in ISO form.
inline json icalendar_read(const std::string& text) {
  static const char kScript[] = R"PY(
import json, sys, icalendar
cal = icalendar.Calendar.from_ical(open(sys.argv[1], "rb").read())
events = [{"uid": str(e.get("uid")), "summary": str(e.get("summary")),
           "start": e.decoded("dtstart").isoformat()} for e in cal.walk("VEVENT")]
print(json.dumps({"events": events}))
)PY";
  return python_read(kScript, text);
}

// Fills the collection at path on a Radicale server in one PUT of the
// whole calendar or address book: count members (kind "event" or "card")
// named stem-i, each carrying pad bytes of description or photo. Radicale
// takes thousands of members this way in seconds, then reads every one of
// them once more at the first listing of the collection: the collection is
// listed here once, so that the client under test finds it ready.
inline void upload_collection(const DavServer& server, const std::string& path, const std::string& kind, int count,
                              const std::string& stem, int pad) {
  TempDir dir;
  std::string command = "/usr/bin/python3 '" + peers::value("XANDIKOS_SEED") + "' --joined '" +
                        dir.file("joined") + "' " + kind + " " + std::to_string(count) + " '" + stem + "' v1 " +
                        std::to_string(pad);
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(dir.file("joined"), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CurlReply r = curl(server, "PUT", path, text, {},
                     kind == "event" ? "text/calendar; charset=utf-8" : "text/vcard; charset=utf-8");
  ASSERT_EQ(r.status / 100, 2) << r.status << " " << r.body;
  member_hrefs(server, path);
}

}  // namespace orvane::testing
