#pragma once
// What the contact command tests need of the harness's two CardDAV servers:
// an address book of their own on each, and another client's view of the
// server (curl) to put cards there and read back what the engine wrote.
// Every card read back can also be read by Python's vobject, an
// independent reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/engine_daemon.h"
#include "dav/tests/address_books.h"
#include "dav/tests/xandikos.h"
#include "peers/peers_env.h"
#include "store/json_util.h"
#include "store/tests/temp_dir.h"

namespace orvane::testing {

struct CardServer {
  std::string name;  // "radicale" or "xandikos"
  std::string url;   // the root, no trailing slash
  std::string user;
  std::string password;
  // Makes an address book of its own; returns its path.
  std::string make_book(const std::string& stem) const {
    return name == "radicale" ? make_address_book(stem, stem) : make_xandikos_collection(stem, true);
  }
};

inline CardServer radicale_server() {
  return {"radicale", radicale_url(), peers::value("RADICALE_USER"), peers::value("RADICALE_PASSWORD")};
}
inline CardServer xandikos_server() {
  return {"xandikos", xandikos_url(), peers::value("XANDIKOS_USER"), peers::value("XANDIKOS_PASSWORD")};
}

struct HttpAnswer {
  int status = 0;
  std::string etag;
  std::string body;
};

// One request by curl; headers are "Name: value" lines.
inline HttpAnswer curl(const CardServer& s, const std::string& method, const std::string& path,
                       const std::string& body = "", const std::vector<std::string>& headers = {}) {
  TempDir dir;
  std::ofstream(dir.file("in"), std::ios::binary) << body;
  std::string command = "curl -s -X " + method + " -u '" + s.user + ":" + s.password + "' -D '" +
                        dir.file("head") + "' -o '" + dir.file("out") + "' -w '%{http_code}'";
  if (!body.empty()) command += " -H 'Content-Type: text/vcard; charset=utf-8' --data-binary @'" + dir.file("in") + "'";
  for (const std::string& h : headers) command += " -H '" + h + "'";
  command += " '" + s.url + path + "'";
  HttpAnswer a;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return a;
  char code[16] = {0};
  if (std::fgets(code, sizeof code, p)) a.status = std::atoi(code);
  pclose(p);
  a.body = EngineDaemon::read_text(dir.file("out"));
  std::string head = EngineDaemon::read_text(dir.file("head"));
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    if (line.size() > 5 && (line.compare(0, 5, "ETag:") == 0 || line.compare(0, 5, "etag:") == 0))
      a.etag = line.substr(line.find_first_not_of(' ', 5));
    pos = end + 2;
  }
  return a;
}

// Creates a card on the server; its entity tag.
inline std::string put_new_card(const CardServer& s, const std::string& href, const std::string& text) {
  HttpAnswer a = curl(s, "PUT", href, text, {"If-None-Match: *"});
  EXPECT_EQ(a.status / 100, 2) << href << " " << a.body;
  if (a.etag.empty()) a.etag = curl(s, "GET", href).etag;
  return a.etag;
}

// Replaces a card on the server whatever its version; its new entity tag.
inline std::string replace_card(const CardServer& s, const std::string& href, const std::string& text) {
  HttpAnswer a = curl(s, "PUT", href, text);
  EXPECT_EQ(a.status / 100, 2) << href << " " << a.body;
  if (a.etag.empty()) a.etag = curl(s, "GET", href).etag;
  return a.etag;
}

// The card read by Python's vobject: {"fields": what it found, "again": its
// own serialisation of the card}; null (and a test failure) when it cannot
// read it.
inline json vobject_read(const std::string& text) {
  static const char kScript[] = R"PY(
import json, sys, vobject
card = vobject.readOne(open(sys.argv[1], encoding="utf-8").read())
def values(name):
    out = []
    for line in card.contents.get(name, []):
        types = [t.lower() for t in line.params.get("TYPE", [])]
        out.append({"value": line.value if name != "adr" else {
            "street": line.value.street, "city": line.value.city, "code": line.value.code,
            "country": line.value.country}, "type": types[0] if types else ""})
    return out
def one(name):
    return card.contents[name][0].value if name in card.contents else ""
n = card.contents.get("n")
org = card.contents.get("org")
cats = card.contents.get("categories")
fields = {
    "uid": one("uid"), "fn": one("fn"), "note": one("note"), "title": one("title"),
    "family": n[0].value.family if n else "", "given": n[0].value.given if n else "",
    "org": org[0].value[0] if org else "",
    "emails": values("email"), "tels": values("tel"), "adrs": values("adr"),
    "categories": cats[0].value if cats else [],
    "names": sorted(card.contents.keys()),
}
print(json.dumps({"fields": fields, "again": card.serialize()}))
)PY";
  TempDir dir;
  std::ofstream(dir.file("read.py")) << kScript;
  std::ofstream(dir.file("card.vcf"), std::ios::binary) << text;
  std::string command = "/usr/bin/python3 '" + dir.file("read.py") + "' '" + dir.file("card.vcf") + "' 2>&1";
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  char buf[4096];
  while (p && std::fgets(buf, sizeof buf, p)) out += buf;
  int status = p ? pclose(p) : -1;
  json parsed = json::parse(out, nullptr, false);
  if (status != 0 || !parsed.is_object()) {
    ADD_FAILURE() << "vobject cannot read the card:\n" << text << "\n" << out;
    return json();
  }
  return parsed;
}

}  // namespace orvane::testing
