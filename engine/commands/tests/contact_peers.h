#pragma once
// What the contact command tests need of the harness's two CardDAV servers:
// an address book of their own on each, and cards put there from outside
// the engine (curl), which also reads back what the engine wrote.
// Every card read back can also be read by Python's vobject, an
// independent reader.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "dav/tests/address_books.h"
#include "dav/tests/dav_server.h"
#include "dav/tests/xandikos.h"
#include "store/base/json_util.h"
#include "store/tests/temp_dir.h"

namespace orvane::testing {

// Makes an address book of its own on the server; returns its path.
inline std::string make_book(const DavServer& server, const std::string& stem) {
  return server.name == "Radicale" ? make_address_book(stem, stem) : make_xandikos_collection(stem, true);
}

const char kVcardType[] = "text/vcard; charset=utf-8";

// Creates a card on the server; its entity tag.
inline std::string put_new_card(const DavServer& s, const std::string& href, const std::string& text) {
  CurlReply a = curl(s, "PUT", href, text, {"If-None-Match: *"}, kVcardType);
  EXPECT_EQ(a.status / 100, 2) << href << " " << a.body;
  if (a.etag.empty()) a.etag = curl(s, "GET", href).etag;
  return a.etag;
}

// Replaces a card on the server whatever its version; its new entity tag.
inline std::string replace_card(const DavServer& s, const std::string& href, const std::string& text) {
  CurlReply a = curl(s, "PUT", href, text, {}, kVcardType);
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
  return python_read(kScript, text);
}

}  // namespace orvane::testing
