// The contact commands through the engine program's socket, against the
// harness's Radicale and Xandikos: contacts sync (receipt, progress, the
// last-sync record, conflicts with local edits, members that vanish, a
// failed run's counts, answers that are no listing), the
// reads and their refusals, and the writes with their write-back (a card's
// unmapped lines and a rewritten property's parameters kept, stale tags, a delete that meets a changed card, a
// create that finds another version of its card there, a write answered
// without a tag, an edit of a card deleted on the server written anew,
// another client's lines kept, servers without strong tags, a card read
// cut short, a change dropped before the server took it, or taken out of
// those still waiting, a conflict ended by the user's delete, what a
// delete let go had taken over brought back, a conflict that ended a
// given-up change kept up to date by each sync, a card made
// here and deleted there, a password refused).
// Server state is read back with curl, and every card the engine wrote is
// read again by Python's vobject.

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "commands/tests/contact_peers.h"
#include "commands/tests/lost_answer.h"
#include "commands/tests/lost_write_twins.h"
#include "dav/contact_json.h"
#include "dav/vcard_reader.h"
#include "peers/dav_fault_proxy.h"
#include "peers/loopback_listener.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

using testing::DavServer;
using testing::curl;
using testing::put_new_card;
using testing::replace_card;

// A card as address-book programs write it, with much the engine does not
// map: a photo, a URL, an extension property, grouped e-mail labels, two
// types on one e-mail, name prefixes and an organisation unit.
std::string rich_card(const std::string& uid) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nPRODID:-//Other Program//EN\r\nUID:" + uid +
         "\r\nFN:Dr. Ann Lee\r\nN:Lee;Ann;Q.;Dr.;\r\nORG:Acme;Research\r\n"
         "item1.EMAIL;TYPE=INTERNET;TYPE=WORK:ann@acme.example\r\n"
         "item1.X-ABLabel:_$!<Work>!$_\r\n"
         "item2.EMAIL;TYPE=INTERNET;TYPE=HOME:ann@home.example\r\n"
         "item2.X-ABLabel:private\r\n"
         "TEL;TYPE=CELL:+1 555 0100\r\n"
         "URL:https://ann.example/\r\n"
         "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBk\r\n"
         " SEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBD\r\n"
         "X-SOCIALPROFILE;TYPE=twitter:https://twitter.example/ann\r\n"
         "NOTE:first note\r\nEND:VCARD\r\n";
}

std::string card(const std::string& uid, const std::string& fn, const std::string& note = "") {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + fn + "\r\nN:" + fn + ";;;;\r\n" +
         (note.empty() ? "" : "NOTE:" + note + "\r\n") + "END:VCARD\r\n";
}

// A content line as servers may rewrite it without changing what it says:
// the name (with its group) upper-cased, its parameters sorted with the
// types one by one, the value as it is.
std::string normalized(const std::string& line) {
  size_t colon = line.find(':');
  std::vector<std::string> pieces = split_unescaped(line.substr(0, colon), ';');
  std::vector<std::string> params;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string p = pieces[i];
    std::transform(p.begin(), p.end(), p.begin(), ::toupper);
    if (p.starts_with("TYPE=")) {
      for (const std::string& t : split_unescaped(p.substr(5), ',')) params.push_back("TYPE=" + t);
    } else {
      params.push_back(p.find('=') == std::string::npos ? "TYPE=" + p : p);
    }
  }
  std::sort(params.begin(), params.end());
  std::string out = pieces[0];
  std::transform(out.begin(), out.end(), out.begin(), ::toupper);
  for (const std::string& p : params) out += ";" + p;
  return out + line.substr(colon);
}

bool has_property(const std::string& text, const std::string& line) {
  for (const VcardLine& l : vcard_lines(text))
    if (normalized(l.text) == normalized(line)) return true;
  return false;
}

class ContactCommands : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    server = std::string(GetParam()) == "radicale" ? testing::radicale_server() : testing::xandikos_server();
    account = e.add_dav_account(server.user, server.password, server.url + "/");
    path = testing::make_book(server, "cmd");
  }

  EngineClient& client() { return e.client(); }

  // A contacts sync through the command, waited for; its last-sync record.
  // The events that came meanwhile stay with the client.
  json sync() {
    json receipt = client().result("sync_contacts", json{{"account_id", account}});
    return wait_sync_finished(client(), receipt.value("op_id", ""));
  }

  std::string book_id() {
    json books = client().result("list_address_books", json{{"account_id", account}})["books"];
    for (const json& b : books)
      if (b.value("path", "") == path) return b.value("id", "");
    ADD_FAILURE() << "book " << path << " not listed";
    return "";
  }

  // The stored contact at path + name (null when none).
  json contact_at(const std::string& name) {
    json contacts = client().result("list_contacts", json{{"book_id", book_id()}})["contacts"];
    for (const json& c : contacts)
      if (c.value("href", "") == path + name)
        return client().result("get_contact", json{{"contact_id", c.value("id", "")}});
    return json();
  }

  // The server's card at href read by vobject and by the engine's reader,
  // and vobject's own copy read by the engine's reader: all say the same.
  void expect_readable(const std::string& href) {
    SCOPED_TRACE(href);
    testing::CurlReply got = curl(server, "GET", href);
    ASSERT_EQ(got.status, 200);
    std::vector<Contact> ours = vcard_parse(got.body, "", "");
    ASSERT_EQ(ours.size(), 1u) << got.body;
    const Contact& c = ours.front();
    json vo = testing::vobject_read(got.body);
    ASSERT_TRUE(vo.is_object());
    const json& f = vo["fields"];
    EXPECT_EQ(f["uid"], c.uid);
    EXPECT_EQ(f["fn"], c.fn);
    EXPECT_EQ(f["note"], c.note);
    EXPECT_EQ(f["title"], c.title);
    EXPECT_EQ(f["family"], c.family_name);
    EXPECT_EQ(f["given"], c.given_name);
    EXPECT_EQ(f["org"], c.org);
    json emails = json::array(), tels = json::array();
    for (const ContactValue& v : c.emails) emails.push_back({{"type", v.type}, {"value", v.value}});
    for (const ContactValue& v : c.phones) tels.push_back({{"type", v.type}, {"value", v.value}});
    EXPECT_EQ(f["emails"], emails);
    EXPECT_EQ(f["tels"], tels);
    EXPECT_EQ(f["categories"], json(c.groups));
    ASSERT_EQ(f["adrs"].size(), c.addresses.size());
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      EXPECT_EQ(f["adrs"][i]["value"]["street"], c.addresses[i].street);
      EXPECT_EQ(f["adrs"][i]["value"]["city"], c.addresses[i].city);
    }
    std::vector<Contact> again = vcard_parse(vo.value("again", ""), "", "");
    ASSERT_EQ(again.size(), 1u) << vo["again"];
    EXPECT_EQ(contact_json(again.front(), false), contact_json(c, false));
  }

  AccountDaemon e;
  DavServer server;
  std::string account;
  std::string path;
};

TEST_P(ContactCommands, SyncStoresTheBookAndTheReadsServeIt) {
  put_new_card(server, path + "ann.vcf", rich_card("ann-" + path));
  put_new_card(server, path + "bo.vcf", card("bo-" + path, "Bo"));
  forget_events(client());

  json record = sync();
  EXPECT_EQ(record["type"], "contacts_sync");
  EXPECT_EQ(record["result"], "succeeded") << record;
  EXPECT_TRUE(record["error"].is_null());
  const json& counts = record["counts"];
  for (const char* key : {"books", "contacts_fetched", "contacts_deleted", "conflicts"})
    EXPECT_TRUE(counts.contains(key) && counts[key].is_number_integer()) << key << " " << counts;
  EXPECT_GE(counts.value("contacts_fetched", 0), 2);
  EXPECT_TRUE(record["details"]["books"].is_array());
  EXPECT_EQ(record["details"]["book_count"], counts["books"]);

  std::vector<json> progress = events_named(client(), "contacts_sync_progress");
  ASSERT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress[0], (json{{"account_id", account}, {"phase", "started"}}));
  EXPECT_EQ(progress[1]["phase"], "done");
  EXPECT_EQ(progress[1]["books"], counts["books"]);
  EXPECT_FALSE(progress[1]["no_carddav"]);
  std::string book = book_id();
  bool announced = false;
  for (const json& d : events_named(client(), "contacts_changed"))
    announced |= d == json{{"account_id", account}, {"book_id", book}, {"source", "sync"}};
  EXPECT_TRUE(announced);

  json listed = client().result("list_contacts", json{{"book_id", book}});
  ASSERT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["contacts"][0]["fn"], "Bo");
  EXPECT_EQ(listed["contacts"][1]["fn"], "Dr. Ann Lee");
  EXPECT_FALSE(listed["contacts"][1].contains("vcard"));
  json ann = client().result("get_contact", json{{"contact_id", listed["contacts"][1]["id"]}});
  EXPECT_EQ(ann["vcard"], curl(server, "GET", path + "ann.vcf").body);
  EXPECT_EQ(ann["emails"], (json::array({{{"type", "internet"}, {"value", "ann@acme.example"}},
                                          {{"type", "internet"}, {"value", "ann@home.example"}}})));

  // A book or contact of one account is not found under another.
  json other = e.add_account(json{{"email", "other@example.org"}, {"password", "x"}});
  std::string other_id = other.value("id", "");
  EXPECT_EQ(client().result("list_contacts", json{{"book_id", book}, {"account_id", other_id}})["count"], 0);
  EXPECT_EQ(client().result("list_contacts", json{{"book_id", book}, {"account_id", account}})["count"], 2);
  EXPECT_EQ(client().result("list_address_books", json{{"account_id", other_id}})["count"], 0);
  EXPECT_EQ(client().call("get_contact", json{{"contact_id", ann["id"]}, {"account_id", other_id}})["error"],
            refusal("local", "contact not found", false, ann.value("id", "")));
}

TEST_P(ContactCommands, LocalEditsSurviveServerChangesAndVanishedMembers) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 84);
  // The fixture's reads and syncs go through the proxy from here on.
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  put_new_card(server, path + "a.vcf", card("a-" + path, "Aa", "server a"));
  put_new_card(server, path + "b.vcf", card("b-" + path, "Bb"));
  put_new_card(server, path + "c.vcf", card("c-" + path, "Cc", "server c"));
  ASSERT_EQ(sync()["result"], "succeeded");
  json a = contact_at("a.vcf"), c = contact_at("c.vcf");

  // Edits the server refuses to take (a book shared read-only answers 403)
  // stay local and dirty.
  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = path, .times = 2});
  std::string c_op;
  for (const json& x : {a, c}) {
    json r = client().result("update_contact",
                             json{{"contact_id", x["id"]}, {"contact", {{"note", "local " + x.value("fn", "")}}}});
    EXPECT_EQ(settled_status(client(), r), "failed") << r;
    c_op = r.value("queued_op", "");
  }

  std::string changed = card("a-" + path, "Aa", "server a changed");
  changed.insert(changed.find("END:VCARD"), "ORG:Phone Org\r\n");
  replace_card(server, path + "a.vcf", changed);
  EXPECT_EQ(curl(server, "DELETE", path + "b.vcf").status / 100, 2);
  EXPECT_EQ(curl(server, "DELETE", path + "c.vcf").status / 100, 2);

  json record = sync();
  ASSERT_EQ(record["result"], "succeeded") << record;
  EXPECT_EQ(record["counts"].value("conflicts", 0), 1);
  EXPECT_GE(record["counts"].value("contacts_deleted", 0), 1);

  // The card changed there shows with the edit on top, and the edit stays
  // to be written.
  json a2 = contact_at("a.vcf");
  EXPECT_FALSE(a2["conflict"]);
  EXPECT_TRUE(a2["dirty"]);
  EXPECT_EQ(a2["note"], "local Aa");
  EXPECT_EQ(a2["org"], "Phone Org");
  EXPECT_NE(a2["vcard"].get<std::string>().find("NOTE:local Aa\r\n"), std::string::npos) << a2["vcard"];
  EXPECT_EQ(a2["etag"], a["etag"]) << "the local copy keeps the version it was made on";
  EXPECT_TRUE(contact_at("b.vcf").is_null()) << "a clean contact the server dropped goes";
  // The card deleted there is gone here too, its edit kept for the user.
  EXPECT_TRUE(contact_at("c.vcf").is_null());
  EXPECT_EQ(e.column("SELECT status FROM op_queue WHERE id='" + c_op + "'"), std::vector<std::string>{"conflict"});

  // Taken back, the edit brings the card back.
  EXPECT_EQ(retry_settled(e.client(), c_op)["status"], "done");
  testing::CurlReply c_server = curl(server, "GET", path + "c.vcf");
  ASSERT_EQ(c_server.status, 200) << "the edit did not reach the server";
  EXPECT_TRUE(has_property(c_server.body, "NOTE:local Cc")) << c_server.body;
  json c2 = contact_at("c.vcf");
  ASSERT_TRUE(c2.is_object()) << "the card did not come back";
  EXPECT_FALSE(c2["conflict"]);
  EXPECT_FALSE(c2["dirty"]);
  EXPECT_EQ(c2["etag"], c_server.etag);
}

TEST_P(ContactCommands, WritesReachTheServerAndKeepWhatTheEngineDoesNotMap) {
  ASSERT_EQ(sync()["result"], "succeeded");
  std::string book = book_id();
  ASSERT_FALSE(book.empty());
  forget_events(client());

  // Create: the card lands under the book, clean, with the server's tag.
  json created = client().result(
      "create_contact",
      json{{"book_id", book},
           {"contact", {{"fn", "Cy Doe"},
                        {"given_name", "Cy"},
                        {"family_name", "Doe"},
                        {"emails", json::array({{{"value", "cy@x.example"}, {"type", "WORK"}}, "cy@y.example"})},
                        {"phones", json::array({"+1 555 0199"})},
                        {"addresses", json::array({{{"type", "home"}, {"street", "Main St 1"}, {"city", "Springfield"}}})},
                        {"groups", json::array({"friends", "a,b"})},
                        {"note", "line one\nline two"}}}});
  EXPECT_EQ(settled_status(client(), created), "done") << created;
  std::string href = created.value("href", "");
  EXPECT_TRUE(href.starts_with(path) && href.ends_with(".vcf")) << href;
  EXPECT_TRUE(created.value("uid", "").ends_with(".local"));
  testing::CurlReply on_server = curl(server, "GET", href);
  ASSERT_EQ(on_server.status, 200);
  // The reply gives the server's tag when the write was done before it
  // answered (not when the background queue pass had taken it first).
  if (created["queue_status"] == "done") EXPECT_EQ(created["etag"], on_server.etag);
  json stored = client().result("get_contact", json{{"contact_id", created["contact_id"]}});
  EXPECT_EQ(stored["etag"], on_server.etag);
  EXPECT_FALSE(stored["dirty"]);
  expect_readable(href);

  // Update: the server's card follows, the tag moves on.
  json updated = client().result("update_contact",
                                 json{{"contact_id", created["contact_id"]}, {"note", "changed"}});
  EXPECT_EQ(settled_status(client(), updated), "done");
  on_server = curl(server, "GET", href);
  EXPECT_TRUE(has_property(on_server.body, "NOTE:changed")) << on_server.body;
  if (updated["queue_status"] == "done") EXPECT_EQ(updated["etag"], on_server.etag);
  EXPECT_EQ(client().result("get_contact", json{{"contact_id", created["contact_id"]}})["etag"], on_server.etag);
  expect_readable(href);

  // An edit of a card full of what the engine does not map keeps it all.
  put_new_card(server, path + "rich.vcf", rich_card("rich-" + path));
  ASSERT_EQ(sync()["result"], "succeeded");
  json rich = contact_at("rich.vcf");
  json noted = client().result("update_contact", json{{"contact_id", rich["id"]}, {"note", "second note"}});
  EXPECT_EQ(settled_status(client(), noted), "done") << noted;
  std::string text = curl(server, "GET", path + "rich.vcf").body;
  for (const char* kept :
       {"URL:https://ann.example/", "X-SOCIALPROFILE;TYPE=twitter:https://twitter.example/ann",
        "item1.EMAIL;TYPE=INTERNET;TYPE=WORK:ann@acme.example", "item1.X-ABLabel:_$!<Work>!$_",
        "item2.EMAIL;TYPE=INTERNET;TYPE=HOME:ann@home.example", "item2.X-ABLabel:private",
        "N:Lee;Ann;Q.;Dr.;", "ORG:Acme;Research", "NOTE:second note",
        "PHOTO;ENCODING=b;TYPE=JPEG:/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBk"
        "SEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/2wBD"}) {
    EXPECT_TRUE(has_property(text, kept)) << kept << "\n" << text;
  }
  expect_readable(path + "rich.vcf");

  // Delete: gone on the server and locally.
  json deleted = client().result("delete_contact", json{{"contact_id", created["contact_id"]}});
  EXPECT_TRUE(deleted["deleted"]);
  EXPECT_EQ(settled_status(client(), deleted), "done") << deleted;
  EXPECT_EQ(curl(server, "GET", href).status, 404);
  EXPECT_EQ(client().call("get_contact", json{{"contact_id", created["contact_id"]}})["error"]["message"],
            "contact not found");

  std::vector<json> sources;
  for (const json& d : events_named(client(), "contacts_changed")) sources.push_back(d["source"]);
  for (const char* s : {"local_create", "local_update", "local_delete", "writeback"})
    EXPECT_NE(std::find(sources.begin(), sources.end(), s), sources.end()) << s;
}

// A vCard 4.0 card's properties keep their parameters when an edit
// writes them anew: the note's LANGUAGE (and an extension parameter), the
// display name's ALTID and LANGUAGE. Every other line stays as it was.
TEST_P(ContactCommands, ARewrittenPropertyKeepsItsParameters) {
  const std::string uid = "lang-" + path;
  put_new_card(server, path + "lang.vcf",
               "BEGIN:VCARD\r\nVERSION:4.0\r\nUID:" + uid +
                   "\r\nFN;ALTID=1;LANGUAGE=en:Ann Lee\r\nN:Lee;Ann;;;\r\nTEL;TYPE=cell:+49 30 1234\r\n"
                   "NOTE;LANGUAGE=de;X-SOURCE=phone:erste Notiz\r\nEND:VCARD\r\n");
  ASSERT_EQ(sync()["result"], "succeeded");
  json lang = contact_at("lang.vcf");
  json updated = client().result(
      "update_contact", json{{"contact_id", lang["id"]}, {"note", "zweite Notiz"}, {"fn", "Ann B. Lee"}});
  EXPECT_EQ(settled_status(client(), updated), "done") << updated;
  std::string text = curl(server, "GET", path + "lang.vcf").body;
  std::vector<std::string> lines;
  for (const VcardLine& l : vcard_lines(text)) {
    if (!l.text.starts_with("REV:") && !l.text.starts_with("PRODID:")) lines.push_back(normalized(l.text));
  }
  std::vector<std::string> expected;
  for (const char* l : {"BEGIN:VCARD", "VERSION:4.0", "FN;ALTID=1;LANGUAGE=en:Ann B. Lee", "N:Lee;Ann;;;",
                        "TEL;TYPE=cell:+49 30 1234", "NOTE;LANGUAGE=de;X-SOURCE=phone:zweite Notiz", "END:VCARD"})
    expected.push_back(normalized(l));
  expected.insert(expected.begin() + 2, normalized("UID:" + uid));
  std::sort(lines.begin() + 1, lines.end() - 1);
  std::sort(expected.begin() + 1, expected.end() - 1);
  EXPECT_EQ(lines, expected) << text;
}

// An edit over a card changed on the server is merged into it field by
// field; a delete over a changed card brings the card back, and the delete
// is kept for the user, while the next edit goes onto the card.
TEST_P(ContactCommands, StaleTagsAreMergedOrEndInConflictsKeptForTheUser) {
  put_new_card(server, path + "u.vcf", card("u-" + path, "Uu", "base"));
  put_new_card(server, path + "d.vcf", card("d-" + path, "Dd", "base"));
  ASSERT_EQ(sync()["result"], "succeeded");
  json u = contact_at("u.vcf"), d = contact_at("d.vcf");
  std::string u_server = card("u-" + path, "Uu", "base");
  u_server.insert(u_server.find("END:VCARD"), "TITLE:Boss\r\nX-FROM-SERVER:kept\r\n");
  replace_card(server, path + "u.vcf", u_server);
  std::string d_tag = replace_card(server, path + "d.vcf", card("d-" + path, "Dd", "changed on the server"));
  forget_events(client());

  // The fields the user changed keep the user's values; the others, and
  // what the engine does not map, keep the server's. No conflict is left.
  json r = client().result("update_contact",
                           json{{"contact_id", u["id"]}, {"note", "local edit"}, {"org", "Local Org"}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;
  testing::CurlReply merged = curl(server, "GET", path + "u.vcf");
  for (const char* line : {"NOTE:local edit", "ORG:Local Org", "TITLE:Boss", "X-FROM-SERVER:kept", "FN:Uu"})
    EXPECT_TRUE(has_property(merged.body, line)) << line << " missing from\n" << merged.body;
  json u2 = client().result("get_contact", json{{"contact_id", u["id"]}});
  EXPECT_FALSE(u2["conflict"]);
  EXPECT_FALSE(u2["dirty"]);
  EXPECT_EQ(u2["note"], "local edit");
  EXPECT_EQ(u2["org"], "Local Org");
  EXPECT_EQ(u2["title"], "Boss");
  EXPECT_EQ(u2["etag"], merged.etag);
  EXPECT_TRUE(events_named(client(), "contacts_write_conflict").empty());
  expect_readable(path + "u.vcf");

  // A delete over a changed card: the server's card comes back, the event
  // names the contact it came back as, and the delete stays in the queue
  // for the user.
  json deleted = client().result("delete_contact", json{{"contact_id", d["id"]}});
  std::optional<json> conflict = client().wait_event("contacts_write_conflict", 5000);
  ASSERT_TRUE(conflict);
  EXPECT_EQ((*conflict)["data"]["action"], "delete");
  EXPECT_EQ((*conflict)["data"]["server_summary"], (json{{"etag", d_tag}, {"fn", "Dd"}, {"uid", "d-" + path}}));
  EXPECT_EQ((*conflict)["data"]["overwritten_summary"], (json{{"action", "delete"}, {"fn", "Dd"}}));
  EXPECT_EQ((*conflict)["data"]["queue_id"], deleted["queued_op"]);
  json back = contact_at("d.vcf");
  ASSERT_TRUE(back.is_object()) << "the card is back";
  EXPECT_FALSE(back["conflict"]);
  EXPECT_FALSE(back["dirty"]);
  EXPECT_EQ(back["note"], "changed on the server");
  EXPECT_EQ(back["etag"], d_tag);
  EXPECT_EQ((*conflict)["data"]["contact_id"], back["id"]);
  EXPECT_EQ(curl(server, "GET", path + "d.vcf").status, 200) << "the delete did not happen";
  std::vector<std::string> kept = e.column("SELECT status FROM op_queue WHERE id='" +
                                           deleted["queued_op"].get<std::string>() + "'");
  EXPECT_EQ(kept, std::vector<std::string>{"conflict"});

  // An edit of the card that came back is written onto it, under its tag.
  r = client().result("update_contact", json{{"contact_id", back["id"]}, {"note", "resolved here"}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;
  testing::CurlReply resolved = curl(server, "GET", path + "d.vcf");
  EXPECT_TRUE(has_property(resolved.body, "NOTE:resolved here")) << resolved.body;
  json d2 = client().result("get_contact", json{{"contact_id", back["id"]}});
  EXPECT_FALSE(d2["conflict"]);
  EXPECT_FALSE(d2["dirty"]);
  EXPECT_EQ(d2["etag"], resolved.etag);
  expect_readable(path + "d.vcf");

  // An edit of a card another client deleted is a conflict the delete
  // wins: the contact goes, nothing is written, and the edit is kept for
  // the user; taken back, it is written anew where nothing is, and the
  // contact is clean on the new card, through the next sync and a later
  // edit too. Let go, the card stays deleted.
  for (const char* name : {"g.vcf", "h.vcf"}) {
    put_new_card(server, path + name, card(std::string(name) + "-" + path, "Gg", "base"));
  }
  ASSERT_EQ(sync()["result"], "succeeded");
  json g = contact_at("g.vcf");
  json h = contact_at("h.vcf");
  std::string g_op;
  for (const json& x : {g, h}) {
    EXPECT_EQ(curl(server, "DELETE", x.value("href", "")).status / 100, 2);
    forget_events(client());
    r = client().result("update_contact", json{{"contact_id", x["id"]}, {"note", "edited after the delete"}});
    EXPECT_EQ(settled_status(client(), r), "conflict") << r;
    std::vector<json> conflicts = events_named(client(), "contacts_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["queue_id"], r["queued_op"]);
    EXPECT_EQ(conflicts[0]["server_summary"], json::object());
    EXPECT_EQ(curl(server, "GET", x.value("href", "")).status, 404) << "nothing is written";
    EXPECT_TRUE(contact_at(x.value("href", "").substr(path.size())).is_null()) << "the delete shows here";
    if (x == g) g_op = r["queued_op"];
  }
  json dropped = client().result("queue_drop", json{{"queue_id", r["queued_op"]}});
  EXPECT_EQ(dropped["dropped"], r["queued_op"]);
  EXPECT_EQ(curl(server, "GET", path + "h.vcf").status, 404);
  forget_events(client());
  EXPECT_EQ(retry_settled(e.client(), g_op)["status"], "done");
  testing::CurlReply g_server = curl(server, "GET", path + "g.vcf");
  ASSERT_EQ(g_server.status, 200) << "the edit did not reach the server";
  EXPECT_TRUE(has_property(g_server.body, "NOTE:edited after the delete")) << g_server.body;
  EXPECT_TRUE(has_property(g_server.body, "UID:g.vcf-" + path)) << g_server.body;
  EXPECT_TRUE(events_named(client(), "contacts_write_conflict").empty());
  json g2 = contact_at("g.vcf");
  ASSERT_TRUE(g2.is_object()) << "the edit is gone";
  EXPECT_FALSE(g2["dirty"]);
  EXPECT_FALSE(g2["conflict"]);
  EXPECT_EQ(g2["etag"], g_server.etag);
  EXPECT_EQ(g2["note"], "edited after the delete");
  ASSERT_EQ(sync()["result"], "succeeded");
  g2 = contact_at("g.vcf");
  ASSERT_TRUE(g2.is_object()) << "the sync deleted the contact";
  EXPECT_FALSE(g2["dirty"]);
  EXPECT_FALSE(g2["conflict"]);
  EXPECT_EQ(g2["note"], "edited after the delete");
  r = client().result("update_contact", json{{"contact_id", g["id"]}, {"note", "edited again"}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;
  EXPECT_TRUE(has_property(curl(server, "GET", path + "g.vcf").body, "NOTE:edited again"));
  expect_readable(path + "g.vcf");
}

// An edit the server carries out but whose answer is lost (held by the
// proxy past the engine's time-out, or held while the engine is killed)
// keeps the edit made meanwhile: the card's writes go in order, and the
// retry finds its own write on the server, no one else's change. Both
// edits end up on either side, and no conflict is reported or marked.
TEST_P(ContactCommands, AnEditWhoseAnswerWasLostKeepsTheEditMadeMeanwhile) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 54);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "the engine killed while the answer is held" : "the answer held past the time-out");
    const std::string uid = std::string(kill ? "killed-" : "late-") + path;
    const std::string href = path + (kill ? "killed.vcf" : "late.vcf");
    put_new_card(server, href, card(uid, "Lost Answer", "as it was"));
    json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);

    testing::LostAnswer first(lossy, proxy, href, "update_contact", {{"contact_id", contact}, {"note", "first edit"}});
    // Made while the first write's answer is on its way: it waits behind it.
    json second = lossy.client().result("update_contact", json{{"contact_id", contact}, {"title", "Engineer"}});
    EXPECT_EQ(second["queue_status"], "pending") << second;
    if (kill) {
      ASSERT_TRUE(first.killed());
    } else {
      json retried = retry_settled(lossy.client(), first.given_up()["queued_op"]);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "contacts_write_conflict").empty());
    testing::CurlReply on_server = curl(server, "GET", href);
    EXPECT_TRUE(has_property(on_server.body, "NOTE:first edit")) << on_server.body;
    EXPECT_TRUE(has_property(on_server.body, "TITLE:Engineer")) << on_server.body;
    json here = lossy.client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["note"], "first edit");
    EXPECT_EQ(here["title"], "Engineer");
    EXPECT_FALSE(here["conflict"]);
    EXPECT_FALSE(here["dirty"]);
    EXPECT_EQ(here["etag"], on_server.etag);
  }
}

// A contact made here is one contact on either side however many syncs
// follow, also when an earlier release stored it under the name it wrote
// beside the copy the server listed back; its edit and its delete reach
// the server's card, which Python's vobject reads.
TEST_P(ContactCommands, AContactMadeHereIsOneContactOnEitherSide) {
  ASSERT_EQ(sync()["result"], "succeeded");
  json made = client().result("create_contact",
                              json{{"book_id", book_id()},
                                   {"contact", {{"fn", "Made Here"}, {"emails", {{{"value", "made@example.org"}}}}}}});
  ASSERT_EQ(settled_status(client(), made), "done") << made;
  std::string uid = made["uid"];
  std::string href = made["href"];
  EXPECT_NE(uid.find("@orvane.local"), std::string::npos) << uid;
  // Named as the server lists it.
  EXPECT_EQ(testing::member_hrefs(server, path), std::vector<std::string>{href});
  auto here = [&] { return e.column("SELECT href FROM contacts WHERE uid='" + uid + "'"); };
  auto expect_one_copy = [&](const std::string& when) {
    EXPECT_EQ(here(), std::vector<std::string>{href}) << when;
    EXPECT_EQ(testing::member_hrefs(server, path), std::vector<std::string>{href}) << when;
  };
  for (const char* when : {"after a sync", "after a second sync"}) {
    ASSERT_EQ(sync()["result"], "succeeded");
    expect_one_copy(when);
  }

  json edited = client().result("update_contact", json{{"contact_id", made["contact_id"]}, {"note", "edited here"}});
  EXPECT_EQ(settled_status(client(), edited), "done") << edited;
  json vo = testing::vobject_read(curl(server, "GET", href).body);
  EXPECT_EQ(vo["fields"]["uid"], uid);
  EXPECT_EQ(vo["fields"]["note"], "edited here");
  ASSERT_EQ(sync()["result"], "succeeded");
  expect_one_copy("after the edit");

  // The database as an earlier release left it: the contact under the name
  // it wrote ("@" as it is) and again under the name the server listed.
  ASSERT_TRUE(e.restart([&] {
    e.sql("INSERT INTO contacts(id,book_id,account_id,uid,href,etag,vcard,fn) "
          "SELECT 'ct-old-copy',book_id,account_id,uid,replace(href,'%40','@'),etag,vcard,fn FROM contacts "
          "WHERE uid='" + uid + "';"
          "DELETE FROM store_meta WHERE key='hrefs_normal_form'");
  }));
  ASSERT_EQ(sync()["result"], "succeeded");
  expect_one_copy("after the upgrade");

  json gone = client().result("delete_contact", json{{"contact_id", made["contact_id"]}});
  EXPECT_EQ(settled_status(client(), gone), "done") << gone;
  EXPECT_EQ(curl(server, "GET", href).status, 404);
  ASSERT_EQ(sync()["result"], "succeeded");
  EXPECT_TRUE(here().empty()) << "no copy is left behind";
  EXPECT_TRUE(testing::member_hrefs(server, path).empty());
}

// A new card whose UID another client's card already holds under the same
// name is that card's other version, not this create's earlier attempt:
// the server's card stays as the other client wrote it and is the
// contact's, with its tag, and what the user wrote is kept in the queue.
// Another card under the name makes the new one move.
TEST_P(ContactCommands, ACreateThatFindsAnotherVersionIsAConflictAndOneThatFindsAnotherCardMoves) {
  std::string uid = "dup-" + std::to_string(::getpid()) + "-" + GetParam();
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string theirs = card(uid, "Server Copy");
  std::string tag = put_new_card(server, path + uid + ".vcf", theirs);
  forget_events(client());
  json r = client().result("create_contact",
                           json{{"book_id", book_id()}, {"contact", {{"uid", uid}, {"fn", "Local Copy"}}}});
  EXPECT_EQ(settled_status(client(), r), "conflict") << r;
  EXPECT_EQ(r["href"], path + uid + ".vcf");
  std::optional<json> conflict = client().wait_event("contacts_write_conflict", 5000);
  ASSERT_TRUE(conflict);
  EXPECT_EQ((*conflict)["data"]["action"], "create");
  EXPECT_EQ((*conflict)["data"]["server_summary"], (json{{"etag", tag}, {"fn", "Server Copy"}, {"uid", uid}}));
  json stored = client().result("get_contact", json{{"contact_id", r["contact_id"]}});
  EXPECT_FALSE(stored["dirty"]);
  EXPECT_FALSE(stored["conflict"]);
  EXPECT_EQ(stored["fn"], "Server Copy");
  testing::CurlReply now = curl(server, "GET", path + uid + ".vcf");
  EXPECT_EQ(now.etag, tag) << "the server's card stays as the other client wrote it";
  EXPECT_EQ(stored["vcard"], now.body);
  EXPECT_EQ(stored["etag"], tag);
  std::vector<std::string> user =
      e.column("SELECT json_extract(payload_json,'$.user_vcard') FROM op_queue WHERE id='" +
               r["queued_op"].get<std::string>() + "' AND status='conflict'");
  ASSERT_EQ(user.size(), 1u) << "the create is kept for the user";
  EXPECT_TRUE(has_property(user[0], "FN:Local Copy")) << user[0];

  // The same UID again in this book is a duplicate; nothing is queued.
  json dup = client().result("create_contact", json{{"book_id", book_id()}, {"uid", uid}, {"fn", "Again"}});
  EXPECT_EQ(dup, (json{{"contact_id", r["contact_id"]}, {"duplicate", true}, {"etag", tag}, {"uid", uid}}));

  // Another card holds the name: the new card takes a made-up one beside it
  // and the other card stays as it is.
  forget_events(client());
  std::string taken = "taken-" + uid;
  put_new_card(server, path + taken + ".vcf", card("someone-else-" + uid, "Someone Else"));
  json moved = client().result("create_contact",
                               json{{"book_id", book_id()}, {"contact", {{"uid", taken}, {"fn", "Mine"}}}});
  EXPECT_EQ(settled_status(client(), moved), "done") << moved;
  std::string href = moved["href"];
  EXPECT_NE(href, path + taken + ".vcf");
  EXPECT_EQ(href.rfind(path, 0), 0u) << href;
  EXPECT_TRUE(has_property(curl(server, "GET", href).body, "UID:" + taken));
  EXPECT_TRUE(has_property(curl(server, "GET", path + taken + ".vcf").body, "FN:Someone Else"));
  EXPECT_TRUE(events_named(client(), "contacts_write_conflict").empty());
}

// Another client's change of the card an edit was made on: a field it
// changed too is a conflict (the server's card, left as it is, is the
// contact's, and the user's version is kept in the queue); entries it added
// to a list the user edited stay beside the user's, with its other lines.
TEST_P(ContactCommands, AFieldChangedOnBothSidesIsAConflictAndEntriesAddedThereStay) {
  const std::string base = "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Pat Doe\r\nN:Doe;Pat;;;\r\n"
                           "TEL;TYPE=CELL:+1 555 0100\r\nEMAIL;TYPE=WORK:pat@example.org\r\nNOTE:base\r\n";
  const struct {
    const char* name;
    std::string theirs;  // lines the other client adds, after it takes out `replaces`
    std::string replaces;
    json edit;
    std::vector<std::string> contested;  // none: merged
    std::vector<std::string> on_server;
    std::vector<std::string> not_on_server;
  } cases[] = {
      {"the same number", "TEL;TYPE=CELL:+1 555 0177\r\n", "TEL;TYPE=CELL:+1 555 0100\r\n",
       {{"phones", {{{"type", "cell"}, {"value", "+1 555 0199"}}}}}, {"phones"},
       {"TEL;TYPE=CELL:+1 555 0177", "NOTE:base"}, {"TEL;TYPE=CELL:+1 555 0199"}},
      {"the same note", "NOTE:theirs\r\n", "NOTE:base\r\n", {{"note", "mine"}}, {"note"},
       {"NOTE:theirs"}, {"NOTE:mine"}},
      {"a number and an address added there to lists edited here",
       "TEL;TYPE=HOME:+1 555 0142\r\nEMAIL;TYPE=HOME:pat@home.example\r\nX-OTHER:kept\r\n", "",
       {{"phones", {{{"type", "cell"}, {"value", "+1 555 0199"}}}},
        {"emails", {{{"type", "work"}, {"value", "pat@example.org"}}, {{"type", "other"}, {"value", "p@x.example"}}}}},
       {},
       {"TEL;TYPE=CELL:+1 555 0199", "TEL;TYPE=HOME:+1 555 0142", "EMAIL;TYPE=WORK:pat@example.org",
        "EMAIL;TYPE=HOME:pat@home.example", "EMAIL;TYPE=OTHER:p@x.example", "X-OTHER:kept", "NOTE:base"},
       {"TEL;TYPE=CELL:+1 555 0100"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "both-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "both-" + std::to_string(n) + ".vcf";
    put_new_card(server, href, base + "UID:" + uid + "\r\nEND:VCARD\r\n");
    ASSERT_EQ(sync()["result"], "succeeded");
    json here = contact_at("both-" + std::to_string(n) + ".vcf");
    std::string text = curl(server, "GET", href).body;
    if (!c.replaces.empty()) {
      ASSERT_NE(text.find(c.replaces), std::string::npos) << text;
      text.erase(text.find(c.replaces), c.replaces.size());
    }
    text.insert(text.find("END:VCARD"), c.theirs);
    std::string their_tag = replace_card(server, href, text);
    forget_events(client());

    json edit = c.edit;
    edit["contact_id"] = here["id"];
    json r = client().result("update_contact", edit);
    testing::CurlReply now = curl(server, "GET", href);
    for (const std::string& line : c.on_server) EXPECT_TRUE(has_property(now.body, line)) << line << "\n" << now.body;
    for (const std::string& line : c.not_on_server) EXPECT_FALSE(has_property(now.body, line)) << line << "\n" << now.body;
    json stored = client().result("get_contact", json{{"contact_id", here["id"]}});
    if (c.contested.empty()) {
      EXPECT_EQ(settled_status(client(), r), "done") << r;
      EXPECT_TRUE(events_named(client(), "contacts_write_conflict").empty());
      EXPECT_FALSE(stored["conflict"]);
      EXPECT_EQ(stored["etag"], now.etag);
      expect_readable(href);
    } else {
      EXPECT_EQ(settled_status(client(), r), "conflict") << r;
      EXPECT_EQ(now.etag, their_tag) << "the other client's card stays as it wrote it";
      std::vector<json> conflicts = events_named(client(), "contacts_write_conflict");
      ASSERT_EQ(conflicts.size(), 1u);
      EXPECT_EQ(conflicts[0]["contested"], json(c.contested));
      EXPECT_FALSE(stored["conflict"]);
      EXPECT_EQ(stored["vcard"], now.body);
      EXPECT_EQ(stored["etag"], their_tag);
      // The user's version is the kept item's.
      std::vector<Contact> user = vcard_parse(
          e.column("SELECT json_extract(payload_json,'$.user_vcard') FROM op_queue WHERE id='" +
                   r["queued_op"].get<std::string>() + "'").at(0), "", "");
      ASSERT_EQ(user.size(), 1u);
      json users = contact_json(user[0], false);
      if (c.edit.contains("note")) EXPECT_EQ(users["note"], c.edit["note"]);
      if (c.edit.contains("phones")) EXPECT_EQ(users["phones"], c.edit["phones"]);
    }
  }
}

// A new card that met another client's version of itself shows that
// version: an edit of it goes onto it and keeps what it says (a note, a
// number the user never saw here), while the create stays kept for the
// user.
TEST_P(ContactCommands, AnEditOfANewCardInConflictNeverDropsWhatTheOtherVersionSays) {
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string uid = "unseen-" + std::to_string(::getpid()) + "-" + GetParam();
  const std::string href = path + uid + ".vcf";
  put_new_card(server, href,
               "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid +
                   "\r\nFN:Server Copy\r\nN:Copy;Server;;;\r\nNOTE:theirs only\r\n"
                   "TEL;TYPE=WORK:+1 555 0142\r\nEND:VCARD\r\n");
  forget_events(client());
  json made = client().result("create_contact",
                              json{{"book_id", book_id()}, {"contact", {{"uid", uid}, {"fn", "Local Copy"}}}});
  ASSERT_EQ(settled_status(client(), made), "conflict") << made;
  std::optional<json> conflict = client().wait_event("contacts_write_conflict", 5000);
  ASSERT_TRUE(conflict);
  EXPECT_EQ((*conflict)["data"]["queue_id"], made["queued_op"]);
  json shown = client().result("get_contact", json{{"contact_id", made["contact_id"]}});
  EXPECT_EQ(shown["fn"], "Server Copy");
  EXPECT_EQ(shown["note"], "theirs only");

  json r = client().result("update_contact", json{{"contact_id", made["contact_id"]}, {"title", "Boss"}});
  EXPECT_EQ(settled_status(client(), r), "done") << r;
  testing::CurlReply there = curl(server, "GET", href);
  for (const char* line : {"FN:Server Copy", "NOTE:theirs only", "TEL;TYPE=WORK:+1 555 0142", "TITLE:Boss"})
    EXPECT_TRUE(has_property(there.body, line)) << line << "\n" << there.body;
  json stored = client().result("get_contact", json{{"contact_id", made["contact_id"]}});
  EXPECT_FALSE(stored["conflict"]);
  EXPECT_FALSE(stored["dirty"]);
  EXPECT_EQ(stored["title"], "Boss");
  EXPECT_EQ(stored["etag"], there.etag);
  EXPECT_EQ(e.column("SELECT status FROM op_queue WHERE id='" + made["queued_op"].get<std::string>() + "'"),
            std::vector<std::string>{"conflict"});
  expect_readable(href);
}

// A create sent again after its reply was lost, naming its UID beside the
// contact as the reference puts it, answers the contact it made: one card
// on either side.
TEST_P(ContactCommands, ACreateSentAgainNamingItsUidMakesNoSecondCard) {
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string uid = "again-" + std::to_string(::getpid()) + "-" + GetParam();
  const json args{{"book_id", book_id()}, {"contact", {{"fn", "Sent Twice"}}}, {"uid", uid}};
  json made = client().result("create_contact", args);
  EXPECT_EQ(settled_status(client(), made), "done") << made;
  EXPECT_EQ(made["uid"], uid);
  json again = client().result("create_contact", args);
  EXPECT_EQ(again["duplicate"], true) << again;
  EXPECT_EQ(again["contact_id"], made["contact_id"]);
  EXPECT_EQ(e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").size(), 1u);
  EXPECT_EQ(testing::member_hrefs(server, path), std::vector<std::string>{made["href"]});
  json refused = client().call("create_contact", json{{"book_id", book_id()}, {"contact", {{"fn", "x"}}}, {"uid", 7}});
  EXPECT_EQ(refused["error"]["message"], "uid must be a string") << refused;
}

// A second client of the server changes its card at href: reads it, puts
// lines (each ending in CRLF) in before its END:VCARD and makes the
// replacements, and writes it back under the tag it read.
std::string other_client_writes(const DavServer& server, const std::string& href, const std::string& lines,
                                const std::vector<std::pair<std::string, std::string>>& replacements = {}) {
  testing::CurlReply read = curl(server, "GET", href);
  EXPECT_EQ(read.status, 200) << href;
  std::string text = read.body;
  text.insert(text.find("END:VCARD"), lines);
  for (const auto& [from, to] : replacements) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from << " not in\n" << text;
    if (at != std::string::npos) text.replace(at, from.size(), to);
  }
  testing::CurlReply wrote = curl(server, "PUT", href, text, {"If-Match: " + read.etag}, testing::kVcardType);
  EXPECT_EQ(wrote.status / 100, 2) << href << " " << wrote.body;
  return wrote.etag.empty() ? curl(server, "GET", href).etag : wrote.etag;
}

// A conflict on a contact is settled as one on an event is: update_contact
// answers it with its item, which queue_list finds (the user's version,
// what both changed) through a restart with nobody subscribed, while the
// contact shows the other client's card. queue_retry takes the version
// back (only the contested field takes the user's value: what the other
// client alone changed stays), queue_drop lets it go (nothing written).
TEST_P(ContactCommands, AContactConflictIsKeptInTheQueueUntilTheUserSettlesIt) {
  ASSERT_EQ(sync()["result"], "succeeded");
  struct Kept {
    std::string href, id, queue_id, their_tag;
  };
  std::vector<Kept> kept;
  for (const char* stem : {"taken-back", "let-go"}) {
    Kept k;
    k.href = path + stem + ".vcf";
    put_new_card(server, k.href, card(std::string(stem) + "-" + path, "Kept", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    k.id = contact_at(std::string(stem) + ".vcf")["id"];
    k.their_tag = other_client_writes(server, k.href, "ORG:Phone Org\r\n", {{"NOTE:as it was", "NOTE:theirs"}});
    forget_events(client());
    json r = client().result("update_contact", json{{"contact_id", k.id}, {"note", "mine"}});
    EXPECT_EQ(settled_status(client(), r), "conflict") << r;
    k.queue_id = r["queued_op"];
    std::optional<json> conflict = client().wait_event("contacts_write_conflict", 5000);
    ASSERT_TRUE(conflict);
    EXPECT_EQ((*conflict)["data"]["queue_id"], k.queue_id);
    kept.push_back(k);
  }
  ASSERT_TRUE(e.restart(nullptr, false));

  json listed = client().result("queue_list", json{{"status", "conflict"}});
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.href);
    json item;
    for (const json& q : listed["queue"])
      if (q["id"] == k.queue_id) item = q;
    ASSERT_TRUE(item.is_object()) << "queue_list has no item " << k.queue_id << ": " << listed;
    EXPECT_EQ(item["kind"], "card_update");
    EXPECT_EQ(item["payload"]["contested"], json::array({"note"}));
    EXPECT_EQ(item["payload"]["base_etag"], k.their_tag);
    std::vector<Contact> user = vcard_parse(item["payload"].value("user_vcard", ""), "", "");
    ASSERT_EQ(user.size(), 1u) << item;
    EXPECT_EQ(user[0].note, "mine");
    EXPECT_EQ(user[0].org, "Phone Org");
    json here = client().result("get_contact", json{{"contact_id", k.id}});
    EXPECT_EQ(here["note"], "theirs");
    EXPECT_EQ(here["etag"], k.their_tag);
    EXPECT_EQ(curl(server, "GET", k.href).etag, k.their_tag);
  }

  json back = retry_settled(e.client(), kept[0].queue_id);
  EXPECT_EQ(back["status"], "done") << back;
  testing::CurlReply there = curl(server, "GET", kept[0].href);
  for (const char* line : {"NOTE:mine", "ORG:Phone Org", "FN:Kept"})
    EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
  json here = client().result("get_contact", json{{"contact_id", kept[0].id}});
  EXPECT_EQ(here["note"], "mine");
  EXPECT_EQ(here["org"], "Phone Org");
  EXPECT_FALSE(here["dirty"]);
  EXPECT_EQ(here["etag"], there.etag);
  expect_readable(kept[0].href);

  json dropped = client().result("queue_drop", json{{"queue_id", kept[1].queue_id}});
  EXPECT_EQ(dropped["dropped"], kept[1].queue_id);
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
  EXPECT_EQ(curl(server, "GET", kept[1].href).etag, kept[1].their_tag);
  EXPECT_EQ(client().result("get_contact", json{{"contact_id", kept[1].id}})["note"], "theirs");
}

// Lines the engine does not map that another client added to a card
// outlive the engine's writes: a write whose answer was lost and that finds
// them there goes onto them, the card the engine keeps is the server's
// version with its tag, and the next edit keeps them too. The server's
// final card holds both clients' changes, and no conflict is reported.
TEST_P(ContactCommands, AnotherClientsLinesOutliveTheEnginesWrites) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 63);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "the engine killed while the answer is held" : "the answer held past the time-out");
    const std::string uid = std::string(kill ? "outlive-killed-" : "outlive-late-") + path;
    const std::string href = path + (kill ? "outlive-killed.vcf" : "outlive-late.vcf");
    put_new_card(server, href, card(uid, "Outlive", "as it was"));
    json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);

    testing::LostAnswer first(lossy, proxy, href, "update_contact", {{"contact_id", contact}, {"note", "first edit"}});
    other_client_writes(server, href, "NICKNAME:Outie\r\nX-OTHER-CLIENT:kept\r\n");
    if (kill) {
      ASSERT_TRUE(first.killed());
    } else {
      json retried = retry_settled(lossy.client(), first.given_up()["queued_op"]);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    testing::CurlReply between = curl(server, "GET", href);
    json here = lossy.client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["etag"], between.etag);
    EXPECT_TRUE(has_property(here["vcard"], "X-OTHER-CLIENT:kept")) << here["vcard"];

    json next = lossy.client().result("update_contact", json{{"contact_id", contact}, {"title", "Engineer"}});
    EXPECT_EQ(settled_status(lossy.client(), next), "done") << next;
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "contacts_write_conflict").empty());
    testing::CurlReply on_server = curl(server, "GET", href);
    for (const char* line : {"NOTE:first edit", "TITLE:Engineer", "NICKNAME:Outie", "X-OTHER-CLIENT:kept", "FN:Outlive"})
      EXPECT_TRUE(has_property(on_server.body, line)) << line << " missing from\n" << on_server.body;
    EXPECT_EQ(lossy.client().result("get_contact", json{{"contact_id", contact}})["etag"], on_server.etag);
    forget_events(lossy.client());
  }
}

// An edit merged with another client's change of the card (its first
// write refused for the version it was made on) whose merged write reaches
// the server but whose answer is lost: the retry writes the merge again,
// never the edit without it, and the address the phone added stays there
// and shows here.
TEST_P(ContactCommands, AMergeWhoseAnswerWasLostIsWrittenAgainWithWhatItTookIn) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 58);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "the engine killed while the answer is held" : "the answer held past the time-out");
    const std::string uid = std::string(kill ? "merge-killed-" : "merge-late-") + path;
    const std::string href = path + (kill ? "merge-killed.vcf" : "merge-late.vcf");
    put_new_card(server, href, card(uid, "Lost Merge", "as it was"));
    json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    const std::string phones = "EMAIL;TYPE=HOME:phone-" + std::to_string(kill) + "@example.org";
    other_client_writes(server, href, phones + "\r\n");

    testing::LostAnswer lost(lossy, proxy, href, "update_contact", {{"contact_id", contact}, {"note", "mine"}},
                             phones.substr(phones.find(':') + 1));
    if (kill) {
      ASSERT_TRUE(lost.killed());
    } else {
      json retried = retry_settled(lossy.client(), lost.given_up()["queued_op"]);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "contacts_write_conflict").empty());
    testing::CurlReply there = curl(server, "GET", href);
    for (const std::string& line : {std::string("NOTE:mine"), phones})
      EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
    json here = lossy.client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["note"], "mine");
    EXPECT_TRUE(has_property(here["vcard"], phones)) << here["vcard"];
    EXPECT_EQ(here["emails"].size(), 1u) << here;
    EXPECT_FALSE(here["dirty"]);
    EXPECT_FALSE(here["conflict"]);
    EXPECT_EQ(here["etag"], there.etag);
    forget_events(lossy.client());
  }
}

// An edit whose first write the server refused (the phone had made the
// contact a Boss) and whose merge reached the server with its answer lost:
// the phone then changes the card again, and the retry (queue_retry, or the
// one after the engine was killed while the answer was held) takes the
// phone's change as made on the merge. The refused first text (the user's
// note with the old title) is never taken for what the server holds: the
// title the phone set back stays set back, and its new note is the
// phone's, no conflict.
TEST_P(ContactCommands, AChangeAfterALandedMergeIsTheOtherClientsNeverTheRefusedText) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 59);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  const struct {
    const char* name;
    std::pair<std::string, std::string> then;  // the phone's change after the merge landed
    bool kill;
    const char* note;
    const char* title;
  } cases[] = {
      {"the title set back", {"TITLE:Boss", "TITLE:Clerk"}, false, "mine", "Clerk"},
      {"the title set back, the engine killed", {"TITLE:Boss", "TITLE:Clerk"}, true, "mine", "Clerk"},
      {"the note changed", {"NOTE:mine", "NOTE:theirs"}, false, "theirs", "Boss"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "after-merge-" + std::to_string(++n) + "-" + path;
    const std::string href = path + "after-merge-" + std::to_string(n) + ".vcf";
    std::string text = card(uid, "After Merge", "as it was");
    put_new_card(server, href, text.insert(text.find("END:VCARD"), "TITLE:Clerk\r\n"));
    json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    other_client_writes(server, href, "", {{"TITLE:Clerk", "TITLE:Boss"}});

    testing::LostAnswer lost(lossy, proxy, href, "update_contact", {{"contact_id", contact}, {"note", "mine"}},
                             "TITLE:Boss");
    if (c.kill) {
      // The merge is on the server already: the phone changes it while
      // the answer is held, and the engine is killed.
      other_client_writes(server, href, "", {c.then});
      ASSERT_TRUE(lost.killed());
    } else {
      const std::string queue_id = lost.given_up()["queued_op"];
      other_client_writes(server, href, "", {c.then});
      json retried = retry_settled(lossy.client(), queue_id);
      EXPECT_EQ(retried["status"], "done") << retried;
    }
    EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty());
    EXPECT_TRUE(events_named(lossy.client(), "contacts_write_conflict").empty());
    testing::CurlReply there = curl(server, "GET", href);
    for (const std::string& line : {std::string("NOTE:") + c.note, std::string("TITLE:") + c.title})
      EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
    json here = lossy.client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["note"], c.note);
    EXPECT_EQ(here["title"], c.title);
    EXPECT_FALSE(here["conflict"]);
    EXPECT_EQ(here["etag"], there.etag);
    forget_events(lossy.client());
  }
}

// A new card whose write got through with its answer lost, edited here
// since, whose retry is killed once the server has refused the retry's
// create (the card is there) and before the engine heard of it; the phone
// changed the card meanwhile. The version the phone changed is the first
// text the engine sent, not the last one: the retry after the restart
// merges the user's edit with the phone's change, and neither is lost.
TEST_P(ContactCommands, ACreateRetriedAndKilledKeepsTheEditMadeSince) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 61);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
  ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
  std::string book;
  const json books = lossy.client().result("list_address_books", json{{"account_id", id}})["books"];
  for (const json& b : books)
    if (b.value("path", "") == path) book = b.value("id", "");
  const std::string uid = "killed-create-" + std::to_string(::getpid()) + "-" + GetParam();
  const std::string href = path + uid + ".vcf";
  std::string create_op;
  {
    testing::LostAnswer lost(lossy, proxy, href, "create_contact",
                             {{"book_id", book}, {"contact", {{"uid", uid}, {"fn", "Killed Create"}}}});
    create_op = lost.given_up()["queued_op"];
  }
  const std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
  json edited = lossy.client().result("update_contact", json{{"contact_id", contact}, {"note", "mine"}});
  EXPECT_EQ(settled_status(lossy.client(), edited), "pending") << edited;

  // The retry's create finds the card there (412): that answer is held.
  testing::LostAnswer retried(lossy, proxy, href, "queue_retry", {{"queue_id", create_op}});
  other_client_writes(server, href, "TITLE:Boss\r\n");
  ASSERT_TRUE(retried.killed());
  EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty()) << "no conflict is kept";
  testing::CurlReply there = curl(server, "GET", href);
  for (const char* line : {"FN:Killed Create", "NOTE:mine", "TITLE:Boss"})
    EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
  json here = lossy.client().result("get_contact", json{{"contact_id", contact}});
  EXPECT_EQ(here["note"], "mine");
  EXPECT_EQ(here["title"], "Boss");
  EXPECT_EQ(here["etag"], there.etag);
}

// A card in the scenarios shared with events of a write whose answer was
// lost, then met by the phone: its name and its note.
const testing::DavTwin kCardTwin{
    "sync_contacts", "list_address_books", "books", "book_id", "create_contact", "update_contact", "delete_contact",
    "contact_id", "contact", "fn", "note", "user_vcard", "contacts", "uid", ".vcf", testing::kVcardType, "VCARD",
    "REV",
    [](const std::string& uid, const std::string& fn) { return json{{"uid", uid}, {"fn", fn}}; },
    [](const std::string& uid, const std::string& fn, const std::string& note) { return card(uid, fn, note); },
    [](const std::string& text, const std::string& fn) { return has_property(text, "FN:" + fn); },
    [](const std::string& text, const std::string& note) { return has_property(text, "NOTE:" + note); },
    [](const std::string&) { return std::string("fn"); },
};

TEST_P(ContactCommands, AUserDeleteAfterALostChangeRemovesWhatTheChangeSentButNotThePhonesCopy) {
  testing::expect_lost_change_then_user_deletes(kCardTwin, server, path);
}

TEST_P(ContactCommands, AWriteWhoseAnswerWasLostIsNotMadeAgainOverThePhonesDelete) {
  testing::expect_lost_write_then_phone_deletes(kCardTwin, server, path);
}

TEST_P(ContactCommands, AWriteWhoseAnswerWasLostIsNeverWrittenWholeOverWhatThePhoneMadeAgain) {
  testing::expect_lost_write_then_phone_makes_it_again(kCardTwin, server, path);
}

TEST_P(ContactCommands, ACreateMadeWhileTheServerIsDownArrivesAsMade) {
  testing::expect_create_made_while_down_arrives(kCardTwin, server, path);
}

TEST_P(ContactCommands, AChangeMadeDuringARefusedWriteReachesTheServer) {
  testing::expect_change_made_during_a_refused_write_reaches_the_server(kCardTwin, server, path);
}

// The phone's card keeps the REV of the card it changed, an earlier time
// than the one the engine's unanswered text carries.
TEST_P(ContactCommands, ATextWhoseRefusalWasLostIsNoVersionOfACardWithAnEarlierRev) {
  testing::expect_a_text_is_no_version_of_a_copy_marked_earlier(kCardTwin, server, path);
}

// An edit of a card another client deleted is kept as a conflict
// ("removal of"); then another client puts the card back under the same
// name. queue_retry never writes the user's card over it whole: made on
// the deletion, the edit meets that card as a version of its own, and
// where both set a field otherwise it is a conflict again, the card put
// back left as it is and shown here; a second retry writes the user's
// fields onto it, keeping what only the card put back says. A retry whose
// write anew got there with its answer lost, after which the other client
// changed the card, takes that change as made on the engine's write: the
// next retry is done, the other client's change kept.
TEST_P(ContactCommands, ACardPutBackByAnotherClientIsNeverWrittenOverWhole) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 62);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (const bool lost_answer : {false, true}) {
    SCOPED_TRACE(lost_answer ? "the write anew got there, its answer lost" : "put back by another client");
    const std::string uid = std::string(lost_answer ? "anew-lost-" : "put-back-") + path;
    const std::string href = path + (lost_answer ? "anew-lost.vcf" : "put-back.vcf");
    put_new_card(server, href, card(uid, "Put Back", "as it was"));
    json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
    const std::string contact = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    ASSERT_EQ(curl(server, "DELETE", href).status / 100, 2);
    json r = lossy.client().result("update_contact", json{{"contact_id", contact}, {"note", "mine"}});
    ASSERT_EQ(settled_status(lossy.client(), r), "conflict") << r;
    const std::string queue_id = r["queued_op"];
    forget_events(lossy.client());
    auto here = [&] {
      std::vector<std::string> ids = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'");
      return ids.empty() ? json() : lossy.client().result("get_contact", json{{"contact_id", ids[0]}});
    };

    if (lost_answer) {
      {
        testing::LostAnswer anew(lossy, proxy, href, "queue_retry", {{"queue_id", queue_id}});
        EXPECT_EQ(queue_item_once_idle(lossy.client(), queue_id)["status"], "pending");
      }
      proxy.release();
      other_client_writes(server, href, "TITLE:Boss\r\n");
      json back = retry_settled(lossy.client(), queue_id);
      EXPECT_EQ(back["status"], "done") << back;
      testing::CurlReply there = curl(server, "GET", href);
      for (const char* line : {"NOTE:mine", "TITLE:Boss"})
        EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
      json now = here();
      ASSERT_TRUE(now.is_object());
      EXPECT_EQ(now["note"], "mine");
      EXPECT_EQ(now["title"], "Boss");
      EXPECT_EQ(now["etag"], there.etag);
      EXPECT_TRUE(events_named(lossy.client(), "contacts_write_conflict").empty());
      continue;
    }

    // Put back with the phone's own note and title.
    std::string theirs = card(uid, "Put Back", "phone note");
    const std::string their_tag = put_new_card(server, href, theirs.insert(theirs.find("END:VCARD"), "TITLE:Boss\r\n"));
    json again = retry_settled(lossy.client(), queue_id);
    EXPECT_EQ(again["status"], "conflict") << again;
    EXPECT_EQ(curl(server, "GET", href).etag, their_tag) << "the card put back was written over";
    std::vector<json> conflicts = events_named(lossy.client(), "contacts_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["contested"], json::array({"note"}));
    json shown = here();
    ASSERT_TRUE(shown.is_object());
    EXPECT_EQ(shown["note"], "phone note");

    json back = retry_settled(lossy.client(), queue_id);
    EXPECT_EQ(back["status"], "done") << back;
    testing::CurlReply there = curl(server, "GET", href);
    for (const char* line : {"NOTE:mine", "TITLE:Boss", "FN:Put Back"})
      EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
    json now = here();
    EXPECT_EQ(now["note"], "mine");
    EXPECT_EQ(now["title"], "Boss");
    EXPECT_EQ(now["etag"], there.etag);
  }
}

// A conflict and the local step it makes are stored together. Where the
// store refuses to keep the conflict (a full disk, say), the contact stays
// the user's, neither removed for the other client's delete nor replaced
// by its card, and the edit waits for its retry; the engine killed then
// and started again, the retry keeps the conflict with the user's card,
// which queue_retry writes.
TEST_P(ContactCommands, AConflictIsStoredWithTheLocalStepItMakes) {
  for (const bool deleted : {true, false}) {
    SCOPED_TRACE(deleted ? "another client deleted the card" : "another client changed the note");
    const std::string stem = deleted ? "kept-deleted" : "kept-changed";
    const std::string uid = stem + "-" + path;
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(uid, "Kept Together", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    const std::string contact = e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    if (deleted) {
      ASSERT_EQ(curl(server, "DELETE", href).status / 100, 2);
    } else {
      other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:theirs"}});
    }
    e.sql("CREATE TRIGGER no_conflicts BEFORE UPDATE OF status ON op_queue WHEN NEW.status='conflict' "
          "BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
    json r = client().result("update_contact", json{{"contact_id", contact}, {"note", "mine"}});
    EXPECT_EQ(settled_status(client(), r), "pending") << r;
    const std::string queue_id = r["queued_op"];
    json kept = client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(kept["note"], "mine");
    EXPECT_EQ(e.column("SELECT last_error FROM op_queue WHERE id='" + queue_id + "'"),
              std::vector<std::string>{"contact conflict could not be stored"});

    ASSERT_TRUE(e.restart([&] { e.sql("DROP TRIGGER no_conflicts; UPDATE op_queue SET next_retry=0"); }));
    std::vector<std::string> status;
    for (int i = 0; i < 600 && status != std::vector<std::string>{"conflict"}; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = e.column("SELECT status FROM op_queue WHERE id='" + queue_id + "'");
    }
    ASSERT_EQ(status, std::vector<std::string>{"conflict"});
    json item = json::parse(e.column("SELECT payload_json FROM op_queue WHERE id='" + queue_id + "'").at(0));
    EXPECT_TRUE(has_property(item.value("user_vcard", ""), "NOTE:mine")) << item;
    EXPECT_EQ(item["contested"], json::array({deleted ? "removal of " + uid : "note"}));
    std::vector<std::string> notes = e.column("SELECT note FROM contacts WHERE uid='" + uid + "'");
    EXPECT_EQ(notes, deleted ? std::vector<std::string>{} : std::vector<std::string>{"theirs"});
    json back = retry_settled(e.client(), queue_id);
    EXPECT_EQ(back["status"], "done") << back;
    EXPECT_TRUE(has_property(curl(server, "GET", href).body, "NOTE:mine"));
  }
}

// Edits given up on (a book shared read-only) of a card another client
// then deleted are settled at the next sync as one: the first keeps the
// conflict with every edit, the others go with it. Where the store
// refuses part of that, none of it is done: the edits stay given up and
// the contact listed; the engine killed then and started again, the next
// sync settles them, and none is left failed for good.
TEST_P(ContactCommands, GivenUpEditsOfACardDeletedThereAreSettledAsOne) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 77);
  // The fixture's reads and syncs go through the proxy from here on.
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const std::string uid = "settled-as-one-" + path;
  const std::string href = path + "settled-as-one.vcf";
  put_new_card(server, href, card(uid, "Settled", "as it was"));
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string contact = e.column("SELECT id FROM contacts WHERE href='" + href + "' AND account_id='" +
                                       account + "'").at(0);
  std::vector<std::string> queued;
  for (const json& edit : {json{{"title", "Mine"}}, json{{"org", "Mine Org"}}}) {
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json r = client().result("update_contact", json{{"contact_id", contact}, {"contact", edit}});
    ASSERT_EQ(settled_status(client(), r), "failed") << r;
    queued.push_back(r["queued_op"]);
  }
  auto status = [&](const std::string& q) {
    std::vector<std::string> s = e.column("SELECT status FROM op_queue WHERE id='" + q + "'");
    return s.empty() ? std::string("gone") : s[0];
  };
  ASSERT_EQ(curl(server, "DELETE", href).status / 100, 2);
  e.sql("CREATE TRIGGER kept BEFORE DELETE ON op_queue BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  sync();
  for (const std::string& q : queued) EXPECT_EQ(status(q), "failed");
  EXPECT_EQ(client().result("get_contact", json{{"contact_id", contact}})["title"], "Mine");

  ASSERT_TRUE(e.restart([&] { e.sql("DROP TRIGGER kept"); }));
  ASSERT_EQ(sync()["result"], "succeeded");
  EXPECT_TRUE(contact_at("settled-as-one.vcf").is_null());
  EXPECT_EQ(status(queued[0]), "conflict");
  EXPECT_EQ(status(queued[1]), "gone") << "an edit is left behind";
  json item = json::parse(e.column("SELECT payload_json FROM op_queue WHERE id='" + queued[0] + "'").at(0));
  EXPECT_TRUE(has_property(item.value("user_vcard", ""), "TITLE:Mine")) << item;
  EXPECT_TRUE(has_property(item.value("user_vcard", ""), "ORG:Mine Org")) << item;
  json back = retry_settled(e.client(), queued[0]);
  EXPECT_EQ(back["status"], "done") << back;
  testing::CurlReply there = curl(server, "GET", href);
  EXPECT_TRUE(has_property(there.body, "TITLE:Mine")) << there.body;
  EXPECT_TRUE(has_property(there.body, "ORG:Mine Org")) << there.body;

  // Let go, such a conflict takes back its own edit alone: the other comes
  // back given up, the contact here with that edit alone on it, and the
  // next sync keeps it as the conflict with the deletion.
  queued.clear();
  for (const json& edit : {json{{"title", "Again"}}, json{{"org", "Again Org"}}}) {
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json r = client().result("update_contact", json{{"contact_id", contact}, {"contact", edit}});
    ASSERT_EQ(settled_status(client(), r), "failed") << r;
    queued.push_back(r["queued_op"]);
  }
  ASSERT_EQ(curl(server, "DELETE", href).status / 100, 2);
  ASSERT_EQ(sync()["result"], "succeeded");
  ASSERT_EQ(status(queued[0]), "conflict");
  json dropped = client().result("queue_drop", json{{"queue_id", queued[0]}});
  EXPECT_EQ(dropped["brought_back"], json::array({queued[1]}));
  EXPECT_EQ(status(queued[1]), "failed");
  json here = client().result("get_contact", json{{"contact_id", contact}});
  EXPECT_EQ(here["title"], "Mine");
  EXPECT_EQ(here["org"], "Again Org");
  ASSERT_EQ(sync()["result"], "succeeded");
  ASSERT_EQ(status(queued[1]), "conflict");
  item = json::parse(e.column("SELECT payload_json FROM op_queue WHERE id='" + queued[1] + "'").at(0));
  EXPECT_TRUE(has_property(item.value("user_vcard", ""), "ORG:Again Org")) << item;
  EXPECT_TRUE(has_property(item.value("user_vcard", ""), "TITLE:Mine")) << item;
  EXPECT_TRUE(contact_at("settled-as-one.vcf").is_null());
}

// A write answered without a tag takes the tag read back only with a card
// that says what was written: another client's write in between is not
// recorded as the engine's, and the next edit goes into that client's card
// (the fields the user changed winning) instead of over it.
TEST_P(ContactCommands, AWriteAnsweredWithoutATagTakesNoOtherClientsVersion) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 64);
  std::string id = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const std::string uid = "untagged-" + path;
  const std::string href = path + "untagged.vcf";
  put_new_card(server, href, card(uid, "Untagged", "as it was"));
  json receipt = e.client().result("sync_contacts", json{{"account_id", id}});
  ASSERT_EQ(wait_sync_finished(e.client(), receipt.value("op_id", ""))["result"], "succeeded");
  std::string contact = e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);

  proxy.add({.fault = peers::DavFaultProxy::Fault::no_etags, .method = "PUT", .path_prefix = href, .times = 1});
  proxy.add({.fault = peers::DavFaultProxy::Fault::hold, .method = "PUT", .path_prefix = href, .times = 1});
  IpcClient ipc(e.daemon().socket_path());
  ASSERT_TRUE(ipc.handshake(e.daemon().token()));
  ipc.send_json({{"id", "held"}, {"cmd", "update_contact"}, {"args", {{"contact_id", contact}, {"note", "mine"}}}});
  for (int i = 0; i < 400 && proxy.held() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(proxy.held(), 1);
  std::string their_tag =
      other_client_writes(server, href, "X-OTHER-CLIENT:kept\r\n", {{"FN:Untagged", "FN:Renamed There"}});
  proxy.release();
  json reply = ipc.read_json(30000);
  EXPECT_EQ(settled_status(e.client(), reply["result"]), "done") << reply;
  EXPECT_NE(e.client().result("get_contact", json{{"contact_id", contact}})["etag"], their_tag);

  json next = e.client().result("update_contact", json{{"contact_id", contact}, {"note", "mine again"}});
  EXPECT_EQ(settled_status(e.client(), next), "done") << next;
  testing::CurlReply on_server = curl(server, "GET", href);
  for (const char* line : {"FN:Renamed There", "NOTE:mine again", "X-OTHER-CLIENT:kept"})
    EXPECT_TRUE(has_property(on_server.body, line)) << line << " missing from\n" << on_server.body;
}

// Two creates of one UID sent at once on two connections make one card:
// the second finds the first and answers it.
TEST_P(ContactCommands, TwoCreatesOfOneUidAtOnceMakeOneCard) {
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string book = book_id();
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::string uid = "at-once-" + std::to_string(round) + "-" + std::to_string(::getpid()) + GetParam();
    auto [first, second] = e.sent_twice_at_once(
        {{"id", "c"}, {"cmd", "create_contact"}, {"args", {{"book_id", book}, {"uid", uid}, {"fn", "Once"}}}});
    EXPECT_EQ(first["result"].value("duplicate", false) + second["result"].value("duplicate", false), 1)
        << first << second;
    EXPECT_EQ(first["result"]["contact_id"], second["result"]["contact_id"]);
    EXPECT_EQ(e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").size(), 1u);
  }
  EXPECT_EQ(testing::member_hrefs(server, path).size(), 8u);
}

// A server whose tags the engine cannot send in If-Match: none at all, or
// weak ones only. An edit goes onto the server's card when that card is the
// version the edit was made on (told by its weak tag, or by what the engine
// read of it); another client's change since is merged with the edit, the
// fields the user changed winning, and never overwritten.
TEST_P(ContactCommands, EditsWithoutAStrongTagAreWrittenOnlyOnTheVersionTheyWereMadeOn) {
  const std::string url = server.url;
  for (peers::DavFaultProxy::Fault tags : {peers::DavFaultProxy::Fault::no_etags, peers::DavFaultProxy::Fault::weak_etags}) {
    const bool weak = tags == peers::DavFaultProxy::Fault::weak_etags;
    SCOPED_TRACE(weak ? "weak tags" : "no tags");
    peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 66);
    proxy.add({.fault = tags});
      std::string id = e.add_dav_account(server.user, server.password, proxy.url() + "/");
    const std::string uid = std::string(weak ? "weak-" : "tagless-") + path;
    const std::string href = path + (weak ? "weak.vcf" : "tagless.vcf");
    put_new_card(server, href, card(uid, "Tagless", "as it was"));
    auto sync_d = [&] {
      json receipt = e.client().result("sync_contacts", json{{"account_id", id}});
      EXPECT_EQ(wait_sync_finished(e.client(), receipt.value("op_id", ""))["result"], "succeeded");
    };
    sync_d();
    std::string contact = e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    std::string stored_tag = e.client().result("get_contact", json{{"contact_id", contact}})["etag"];
    EXPECT_EQ(stored_tag.rfind("W/", 0) == 0, weak) << stored_tag;

    json first = e.client().result("update_contact", json{{"contact_id", contact}, {"note", "mine"}});
    EXPECT_EQ(settled_status(e.client(), first), "done") << first;
    other_client_writes(server, href, "X-OTHER-CLIENT:kept\r\n", {{"FN:Tagless", "FN:Renamed There"}});
    json second = e.client().result("update_contact", json{{"contact_id", contact}, {"title", "Engineer"}});
    EXPECT_EQ(settled_status(e.client(), second), "done") << second;
    testing::CurlReply on_server = curl(server, "GET", href);
    for (const char* line : {"FN:Renamed There", "NOTE:mine", "TITLE:Engineer", "X-OTHER-CLIENT:kept"})
      EXPECT_TRUE(has_property(on_server.body, line)) << line << " missing from\n" << on_server.body;
    e.client().result("remove_account", json{{"account_id", id}});
  }
}

// A card made, edited and deleted while the server holds the answers
// back, the engine killed meanwhile: after the restart the queue ends with
// nothing failed for the changes that had nothing left to write, and the
// server keeps no card.
TEST_P(ContactCommands, ACreateEditAndDeleteBehindHeldAnswersLeaveNothingBehind) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 67);
  AccountDaemon lossy(nullptr, {{"ORVANE_DAV_TIMEOUT", testing::kLostAnswerTimeout}});
  ASSERT_TRUE(lossy.started());
  std::string id = lossy.add_dav_account(server.user, server.password, proxy.url() + "/");
  json receipt = lossy.client().result("sync_contacts", json{{"account_id", id}});
  ASSERT_EQ(wait_sync_finished(lossy.client(), receipt.value("op_id", ""))["result"], "succeeded");
  std::string book;
  const json books = lossy.client().result("list_address_books", json{{"account_id", id}})["books"];
  for (const json& b : books)
    if (b.value("path", "") == path) book = b.value("id", "");
  ASSERT_FALSE(book.empty());
  const std::string uid = "fleeting-" + std::to_string(::getpid()) + "-" + GetParam();
  const std::string href = path + uid + ".vcf";
  testing::LostAnswer create(lossy, proxy, href, "create_contact",
                             {{"book_id", book}, {"contact", {{"uid", uid}, {"fn", "Fleeting"}}}});
  std::string contact;
  for (int i = 0; i < 100 && contact.empty(); ++i) {
    std::vector<std::string> ids = lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'");
    if (!ids.empty()) contact = ids[0];
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(contact.empty());
  json edited = lossy.client().result("update_contact", json{{"contact_id", contact}, {"fn", "Edited"}});
  EXPECT_EQ(settled_status(lossy.client(), edited), "pending") << edited;
  lossy.client().result("delete_contact", json{{"contact_id", contact}});
  ASSERT_TRUE(create.killed());
  EXPECT_TRUE(lossy.column("SELECT id FROM op_queue").empty()) << "nothing is left failed";
  EXPECT_EQ(curl(server, "GET", href).status, 404);
  EXPECT_TRUE(lossy.column("SELECT id FROM contacts WHERE uid='" + uid + "'").empty());
}

// A card read cut short on its way (its end lost, with nothing at the HTTP
// level telling it) is never written onto: the edit would drop from the
// server what was cut, another client's lines among them. The read is a
// failure the item is tried again for, and the retry writes onto the
// whole card.
TEST_P(ContactCommands, AnEditIsNeverWrittenOntoACardReadCutShort) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 68);
  std::string id = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const std::string uid = "cut-read-" + path;
  const std::string href = path + "cut-read.vcf";
  put_new_card(server, href, card(uid, "Cut Read", "as it was"));
  other_client_writes(server, href, "NICKNAME:Cutty\r\nX-OTHER-CLIENT:kept\r\n");
  json receipt = e.client().result("sync_contacts", json{{"account_id", id}});
  ASSERT_EQ(wait_sync_finished(e.client(), receipt.value("op_id", ""))["result"], "succeeded");
  std::string contact = e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
  for (double fraction : {0.3, 0.9}) {
    SCOPED_TRACE(fraction);
    const std::string note = "kept whole at " + std::to_string(fraction);
    proxy.add({.fault = peers::DavFaultProxy::Fault::cut, .method = "GET", .path_prefix = href,
               .fraction = fraction, .times = 1});
    json edit = e.client().result("update_contact", json{{"contact_id", contact}, {"note", note}});
    EXPECT_EQ(settled_status(e.client(), edit), "pending") << edit;
    json retried = retry_settled(e.client(), edit["queued_op"]);
    EXPECT_EQ(retried["status"], "done") << retried;
    testing::CurlReply on_server = curl(server, "GET", href);
    for (const std::string& line : {"NOTE:" + note, std::string("FN:Cut Read"), std::string("NICKNAME:Cutty"),
                                    std::string("X-OTHER-CLIENT:kept")})
      EXPECT_TRUE(has_property(on_server.body, line)) << line << " missing from\n" << on_server.body;
  }
}

// A change the server has not taken (it was away, and the retry waits; or
// it refused the write, and the change was given up) that the user lets
// go with queue_drop: the contact takes the server's card again, whether
// the server still holds the card the change was made on or another client
// changed it meanwhile (a sync before the drop kept the change here, a
// deleted contact deleted); a new card that never got there goes (with an
// edit of it queued after its create), and nothing is written. A later
// sync finds nothing to bring. A change an earlier release queued, which
// kept no card, has the next sync bring the server's card.
TEST_P(ContactCommands, ADroppedChangeGivesTheContactTheServersCardAgain) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 71);
  std::string id = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  auto sync_d = [&] {
    json receipt = client().result("sync_contacts", json{{"account_id", id}});
    EXPECT_EQ(wait_sync_finished(client(), receipt.value("op_id", ""))["result"], "succeeded");
  };
  sync_d();
  std::string book;
  const json books = client().result("list_address_books", json{{"account_id", id}})["books"];
  for (const json& b : books)
    if (b.value("path", "") == path) book = b.value("id", "");
  ASSERT_FALSE(book.empty());
  using Fault = peers::DavFaultProxy::Fault;
  enum class Change { edit, remove, create };
  const struct {
    const char* name;
    Change change;
    Fault fault;
    bool theirs;  // another client changes the card before the drop
    const char* status;
    bool edited = false;  // edited again while the change waits
    // Queued by an earlier release, which kept no card with it: the next
    // sync brings the server's card.
    bool earlier_release = false;
    bool gone_there = false;  // deleted there before the drop, no sync between
  } cases[] = {
      {"an edit", Change::edit, Fault::unavailable, false, "pending"},
      {"an edit, the note changed there", Change::edit, Fault::unavailable, true, "pending"},
      {"an edit given up, the note changed there", Change::edit, Fault::forbidden, true, "failed"},
      {"a delete", Change::remove, Fault::unavailable, false, "pending"},
      {"a delete, the note changed there", Change::remove, Fault::unavailable, true, "pending"},
      {"a delete given up", Change::remove, Fault::forbidden, false, "failed"},
      {"a new card", Change::create, Fault::unavailable, false, "pending"},
      // The edit would otherwise create the card the user let go.
      {"a new card, edited while it waits", Change::create, Fault::unavailable, false, "pending", true},
      {"an edit an earlier release queued", Change::edit, Fault::unavailable, false, "pending", false, true},
      {"a delete an earlier release queued", Change::remove, Fault::unavailable, false, "pending", false, true},
      {"an edit an earlier release queued, the card deleted there", Change::edit, Fault::unavailable, false, "pending",
       false, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uid = "dropped-" + std::to_string(++n) + "-" + path;
    std::string href = path + "dropped-" + std::to_string(n) + ".vcf";
    auto contacts = [&] { return e.column("SELECT id FROM contacts WHERE uid='" + uid + "'"); };
    if (c.change != Change::create) put_new_card(server, href, card(uid, "Dropped", "as it was"));
    sync_d();

    proxy.add({.fault = c.fault,
               .method = c.change == Change::remove ? "DELETE" : "PUT",
               .path_prefix = c.change == Change::create ? path : href,
               .times = 1});
    json r;
    if (c.change == Change::edit) {
      r = client().result("update_contact", json{{"contact_id", contacts().at(0)}, {"contact", {{"title", "Mine"}}}});
    } else if (c.change == Change::remove) {
      r = client().result("delete_contact", json{{"contact_id", contacts().at(0)}});
    } else {
      r = client().result("create_contact", json{{"book_id", book}, {"contact", {{"uid", uid}, {"fn", "Mine"}}}});
      href = r["href"];
    }
    ASSERT_EQ(settled_status(client(), r), c.status) << r;
    const std::string queue_id = r["queued_op"];
    // A retry stays far off while the test looks.
    e.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600) + " WHERE id='" + queue_id + "'");
    if (c.earlier_release) {
      e.sql("UPDATE op_queue SET payload_json=json_remove(payload_json,'$.base_vcard','$.base_etag',"
            "'$.base_digest','$.fields') WHERE id='" + queue_id + "'");
    }
    json edit;
    if (c.edited) {
      edit = client().result("update_contact", json{{"contact_id", contacts().at(0)}, {"contact", {{"title", "Boss"}}}});
      ASSERT_EQ(settled_status(client(), edit), "pending") << edit;
    }
    if (c.theirs) {
      other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:theirs"}});
      sync_d();
      if (c.change == Change::edit) {
        EXPECT_EQ(client().result("get_contact", json{{"contact_id", contacts().at(0)}})["title"], "Mine");
      }
    }
    if (c.change == Change::remove) EXPECT_TRUE(contacts().empty()) << "the sync left the delete here";
    if (c.gone_there) EXPECT_EQ(curl(server, "DELETE", href).status / 100, 2);
    const std::string server_tag = curl(server, "GET", href).etag;

    json dropped = client().result("queue_drop", json{{"queue_id", queue_id}});
    EXPECT_EQ(dropped["dropped"], queue_id);
    EXPECT_TRUE(e.column("SELECT id FROM op_queue WHERE id='" + queue_id + "'").empty());
    if (c.edited) {
      EXPECT_EQ(dropped["dropped_with"], json::array({edit["queued_op"]})) << dropped;
      EXPECT_TRUE(e.column("SELECT id FROM op_queue WHERE id='" + edit["queued_op"].get<std::string>() + "'").empty());
    }
    testing::CurlReply there = curl(server, "GET", href);
    EXPECT_EQ(there.etag, server_tag) << "nothing was written";
    for (int synced = 0; synced < 2; ++synced) {
      SCOPED_TRACE(synced ? "after a sync" : "at once");
      if (c.earlier_release && !synced) {
        sync_d();
        continue;
      }
      if (c.change == Change::create || c.gone_there) {
        EXPECT_EQ(there.status, 404);
        EXPECT_TRUE(contacts().empty());
      } else {
        ASSERT_EQ(there.status, 200);
        ASSERT_EQ(contacts().size(), 1u);
        json here = client().result("get_contact", json{{"contact_id", contacts().at(0)}});
        EXPECT_EQ(here["note"], c.theirs ? "theirs" : "as it was");
        EXPECT_EQ(here["title"], "");
        EXPECT_EQ(here["etag"], there.etag);
        EXPECT_FALSE(here["dirty"]);
        EXPECT_FALSE(here["conflict"]);
      }
      sync_d();
    }
  }
}

// Edits given up (a book shared read-only answers 403) do not freeze the
// contact: what another client changes since in other fields shows here
// with the user's edits on top, sync after sync, and a change it takes
// back shows as taken back. Once that client deletes the card, the next
// sync ends the first edit as a conflict that keeps the user's version
// (every edit given up), the contact gone from the listing, the other edit
// with it: queue_retry writes it anew, queue_drop lets it go.
// An edit of a contact whose create was given up (a book shared read-only
// at the time answered 403) meets no deletion of another client's: the
// server never had the card. The edit writes the card as it stands here,
// and the create goes with it as done; no conflict is made.
TEST_P(ContactCommands, AnEditAfterAGivenUpCreateWritesTheCard) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 75);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  ASSERT_EQ(sync()["result"], "succeeded");
  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = path, .times = 1});
  json made = client().result("create_contact", json{{"book_id", book_id()},
                                                     {"contact", {{"uid", "given-up-" + path}, {"fn", "Made"}}}});
  ASSERT_EQ(settled_status(client(), made), "failed") << made;
  json later =
      client().result("update_contact", json{{"contact_id", made["contact_id"]}, {"contact", {{"note", "later"}}}});
  EXPECT_EQ(settled_status(client(), later), "done") << later;
  // Done with the write that carried it, which the server answered.
  std::vector<json> told = events_named(client(), "queue_changed");
  EXPECT_NE(std::find(told.begin(), told.end(), json{{"queue_id", made["queued_op"]}, {"status", "done"}}),
            told.end());
  EXPECT_EQ(status_once_idle(e, made["queued_op"], "processing"), "done");
  testing::CurlReply there = curl(server, "GET", made["href"]);
  ASSERT_EQ(there.status, 200);
  EXPECT_NE(there.body.find("FN:Made"), std::string::npos) << there.body;
  EXPECT_NE(there.body.find("NOTE:later"), std::string::npos) << there.body;
  ASSERT_EQ(sync()["result"], "succeeded");
  json here = client().result("get_contact", json{{"contact_id", made["contact_id"]}});
  EXPECT_EQ(here["note"], "later");
  EXPECT_EQ(here["etag"], there.etag);
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
}

TEST_P(ContactCommands, AGivenUpEditShowsWhatOtherClientsDoSince) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 74);
  // The fixture's reads and syncs go through the proxy from here on.
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  auto sync_d = [&] {
    json record = sync();
    EXPECT_EQ(record["result"], "succeeded") << record;
    return record;
  };
  for (const bool retry : {true, false}) {
    SCOPED_TRACE(retry ? "taken back" : "let go");
    const std::string stem = retry ? "shown-retried" : "shown-dropped";
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(stem + "-" + path, "Shown", "as it was"));
    sync_d();
    const std::string contact_id = e.column("SELECT id FROM contacts WHERE href='" + href + "'").at(0);
    std::vector<std::string> queued;
    for (const json& edit : {json{{"title", "Mine"}}, json{{"org", "Mine Org"}}}) {
      proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
      json r = client().result("update_contact", json{{"contact_id", contact_id}, {"contact", edit}});
      ASSERT_EQ(settled_status(client(), r), "failed") << r;
      queued.push_back(r["queued_op"]);
    }
    auto status = [&](const std::string& q) {
      std::vector<std::string> s = e.column("SELECT status FROM op_queue WHERE id='" + q + "'");
      return s.empty() ? std::string("gone") : s[0];
    };

    // The server's card changed, and then put back byte for byte as the
    // edits' version was: the same tag, shown again.
    other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:elsewhere"}});
    sync_d();
    EXPECT_EQ(client().result("get_contact", json{{"contact_id", contact_id}})["note"], "elsewhere");
    EXPECT_EQ(curl(server, "PUT", href, card(stem + "-" + path, "Shown", "as it was"), {}, testing::kVcardType)
                      .status / 100, 2);
    sync_d();
    json restored = client().result("get_contact", json{{"contact_id", contact_id}});
    EXPECT_EQ(restored["note"], "as it was");
    EXPECT_EQ(restored["title"], "Mine");

    for (const char* note : {"theirs", "theirs", "as it was"}) {
      SCOPED_TRACE(note);
      const std::string shown = client().result("get_contact", json{{"contact_id", contact_id}})["note"];
      // Each write of the other client's is a text of its own, as its
      // stamps make it.
      if (shown != note)
        other_client_writes(server, href, "X-WRITTEN:" + shown + "\r\n", {{"NOTE:" + shown, std::string("NOTE:") + note}});
      json record = sync_d();
      EXPECT_EQ(record["counts"].value("conflicts", 0), 0);
      json here = client().result("get_contact", json{{"contact_id", contact_id}});
      EXPECT_EQ(here["title"], "Mine");
      EXPECT_EQ(here["org"], "Mine Org");
      EXPECT_EQ(here["note"], note);
      EXPECT_FALSE(here["conflict"]);
      for (const std::string& q : queued) EXPECT_EQ(status(q), "failed");
    }

    ASSERT_EQ(curl(server, "DELETE", href).status / 100, 2);
    forget_events(client());
    json record = sync_d();
    EXPECT_EQ(record["counts"].value("conflicts", 0), 1) << record;
    EXPECT_TRUE(contact_at(stem + ".vcf").is_null()) << "the deleted contact is still listed";
    json item;
    const json conflicted = client().result("queue_list", json{{"status", "conflict"}})["queue"];
    for (const json& q : conflicted)
      if (q["id"] == queued[0]) item = q;
    ASSERT_TRUE(item.is_object()) << "the edit is not kept as a conflict";
    EXPECT_EQ(item["payload"]["contested"], json::array({"removal of " + stem + "-" + path})) << item;
    std::vector<Contact> user = vcard_parse(item["payload"].value("user_vcard", ""), "", "");
    ASSERT_EQ(user.size(), 1u) << item;
    EXPECT_EQ(user[0].title, "Mine");
    EXPECT_EQ(user[0].org, "Mine Org");
    EXPECT_EQ(user[0].note, "as it was");
    EXPECT_EQ(status(queued[1]), "gone") << "the second edit is kept with the first";
    std::vector<json> conflicts = events_named(client(), "contacts_write_conflict");
    ASSERT_EQ(conflicts.size(), 1u);
    EXPECT_EQ(conflicts[0]["queue_id"], queued[0]);
    sync_d();
    EXPECT_EQ(status(queued[0]), "conflict") << "a later sync leaves the conflict as it is";

    if (retry) {
      json back = retry_settled(e.client(), queued[0]);
      EXPECT_EQ(back["status"], "done") << back;
      testing::CurlReply there = curl(server, "GET", href);
      ASSERT_EQ(there.status, 200);
      for (const char* line : {"TITLE:Mine", "ORG:Mine Org", "NOTE:as it was"})
        EXPECT_TRUE(has_property(there.body, line)) << line << " missing from\n" << there.body;
      json here = contact_at(stem + ".vcf");
      ASSERT_TRUE(here.is_object()) << "the card did not come back";
      EXPECT_EQ(here["etag"], there.etag);
      EXPECT_FALSE(here["dirty"]);
    } else {
      EXPECT_EQ(client().result("queue_drop", json{{"queue_id", queued[0]}})["dropped"], queued[0]);
      EXPECT_EQ(curl(server, "GET", href).status, 404);
      sync_d();
      EXPECT_TRUE(contact_at(stem + ".vcf").is_null());
    }
    EXPECT_EQ(status(queued[0]), "gone");
  }
}

// A password the server no longer takes (401) stops an edit as it stops a
// sync: the account asks to be signed in again, and the edit waits for
// that, another client's change meanwhile merged with it once it goes. A
// book the account may not write (403) fails the edit alone: the account
// stays signed in, and signing in does not send it again.
TEST_P(ContactCommands, ARefusedPasswordStopsTheEditUntilTheUserSignsInAgain) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 78);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const std::string href = path + "sign-in.vcf";
  put_new_card(server, href, card("sign-in-" + path, "Signed", "as it was"));
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string contact_id = e.column("SELECT id FROM contacts WHERE href='" + href + "'").at(0);
  auto account_status = [&] {
    const json listed = client().result("list_accounts");
    for (const json& a : listed["accounts"])
      if (a["id"] == account) return a.value("status", "") + " " + a.value("status_category", "");
    return std::string("missing");
  };
  auto item = [&](const std::string& id) {
    const json listed = client().result("queue_list", json::object());
    for (const json& q : listed["queue"])
      if (q["id"] == id) return q;
    return json();
  };

  client().result("update_account", {{"account_id", account}, {"password", "not-the-password"}});
  forget_events(client());
  json refused = client().result("update_contact", json{{"contact_id", contact_id}, {"contact", {{"title", "Mine"}}}});
  EXPECT_EQ(settled_status(client(), refused), "failed") << refused;
  const std::string queue_id = refused["queued_op"];
  EXPECT_EQ(account_status(), "needs_reauth auth");
  EXPECT_EQ(events_named(client(), "needs_reauth").size(), 1u);
  EXPECT_TRUE(item(queue_id)["payload"].value("awaits_sign_in", false));
  other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:theirs"}});

  forget_events(client());
  client().result("update_account", {{"account_id", account}, {"password", server.password}});
  std::optional<json> done = client().wait_event("queue_changed", 60000, [&](const json& d) {
    return d["queue_id"] == queue_id && d["status"] != "pending";
  });
  ASSERT_TRUE(done) << "the edit did not go once signed in";
  EXPECT_EQ((*done)["data"]["status"], "done");
  testing::CurlReply there = curl(server, "GET", href);
  EXPECT_TRUE(has_property(there.body, "TITLE:Mine")) << there.body;
  EXPECT_TRUE(has_property(there.body, "NOTE:theirs")) << there.body;
  EXPECT_EQ(client().result("get_contact", json{{"contact_id", contact_id}})["etag"], there.etag);

  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
  forget_events(client());
  json forbidden = client().result("update_contact", json{{"contact_id", contact_id}, {"contact", {{"title", "Not let"}}}});
  EXPECT_EQ(settled_status(client(), forbidden), "failed") << forbidden;
  EXPECT_EQ(account_status(), "connected ");
  EXPECT_TRUE(events_named(client(), "needs_reauth").empty());
  json kept = item(forbidden["queued_op"]);
  EXPECT_TRUE(kept.value("last_error", "").starts_with("contact write failed with HTTP 403")) << kept;
  EXPECT_FALSE(kept["payload"].contains("awaits_sign_in")) << kept;
  client().result("update_account", {{"account_id", account}, {"password", server.password}});
  EXPECT_EQ(item(forbidden["queued_op"])["status"], "failed");
  EXPECT_TRUE(has_property(curl(server, "GET", href).body, "TITLE:Mine"));
}

// Two edits of one card wait for their retry and the user lets one of
// them go: the contact loses that edit alone, and the other, written once
// the server is back, carries only its own.
TEST_P(ContactCommands, ADroppedEditIsTakenOutOfTheEditsStillWaiting) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 72);
  std::string id = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (const bool drop_first : {false, true}) {
    SCOPED_TRACE(drop_first ? "the first dropped" : "the second dropped");
    const std::string uid = std::string(drop_first ? "first" : "second") + "-dropped-" + path;
    const std::string href = path + (drop_first ? "first-dropped.vcf" : "second-dropped.vcf");
    put_new_card(server, href, card(uid, "Dropped", "as it was"));
    json receipt = client().result("sync_contacts", json{{"account_id", id}});
    ASSERT_EQ(wait_sync_finished(client(), receipt.value("op_id", ""))["result"], "succeeded");
    const std::string contact = e.column("SELECT id FROM contacts WHERE uid='" + uid + "'").at(0);
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    json note = client().result("update_contact", json{{"contact_id", contact}, {"contact", {{"note", "mine"}}}});
    ASSERT_EQ(settled_status(client(), note), "pending") << note;
    json title = client().result("update_contact", json{{"contact_id", contact}, {"contact", {{"title", "Boss"}}}});
    ASSERT_EQ(settled_status(client(), title), "pending") << title;
    proxy.clear();
    e.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600));
    const json& dropped = drop_first ? note : title;
    const json& kept = drop_first ? title : note;

    EXPECT_EQ(client().result("queue_drop", json{{"queue_id", dropped["queued_op"]}})["dropped"],
              dropped["queued_op"]);
    json here = client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["note"], drop_first ? "as it was" : "mine");
    EXPECT_EQ(here["title"], drop_first ? "Boss" : "");
    EXPECT_EQ(retry_settled(e.client(), kept["queued_op"])["status"], "done");
    testing::CurlReply there = curl(server, "GET", href);
    EXPECT_TRUE(has_property(there.body, drop_first ? "NOTE:as it was" : "NOTE:mine")) << there.body;
    EXPECT_EQ(has_property(there.body, "TITLE:Boss"), drop_first) << there.body;
    here = client().result("get_contact", json{{"contact_id", contact}});
    EXPECT_EQ(here["note"], drop_first ? "as it was" : "mine");
    EXPECT_EQ(here["title"], drop_first ? "Boss" : "");
    EXPECT_EQ(here["etag"], there.etag);
  }
}

// Changes of one card wait for their retry (the server was away) while
// another client changes the card; the user lets one of them go. The drop
// takes back that change alone: a delete let go brings the contact back
// with the edits made before it (and a sync's card of the server under
// them), which are then written; an edit let go leaves the later changes,
// and the cards they were made on, without it, so that a later edit is
// written onto the other client's change of the same field, neither a
// conflict nor a stale value written over it.
TEST_P(ContactCommands, ADroppedChangeTakesBackOnlyWhatItChanged) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 82);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  enum class Dropped { the_delete, the_first_edit, the_first_edit_then_the_delete };
  const struct {
    const char* name;
    Dropped dropped;
    bool with_delete;
    std::vector<std::pair<std::string, std::string>> theirs;  // replacements on the server's card
    std::string their_lines;
    bool synced;
    std::vector<std::string> lines;  // on the server at the end
    std::vector<std::string> not_there;
  } cases[] = {
      {"the delete after two edits", Dropped::the_delete, true, {}, "ORG:Phone Org\r\n", false,
       {"NOTE:mine", "TITLE:Boss", "ORG:Phone Org"}, {}},
      {"the delete after two edits, a sync between", Dropped::the_delete, true, {}, "ORG:Phone Org\r\n", true,
       {"NOTE:mine", "TITLE:Boss", "ORG:Phone Org"}, {}},
      {"the first edit, its field changed there", Dropped::the_first_edit, false, {{"NOTE:as it was", "NOTE:theirs"}},
       "", false, {"NOTE:theirs", "TITLE:Boss"}, {"NOTE:mine"}},
      {"the first edit, its field changed there, a sync between", Dropped::the_first_edit, false,
       {{"NOTE:as it was", "NOTE:theirs"}}, "", true, {"NOTE:theirs", "TITLE:Boss"}, {"NOTE:mine"}},
      {"the first edit, then the delete after it", Dropped::the_first_edit_then_the_delete, true, {},
       "ORG:Phone Org\r\n", false, {"NOTE:as it was", "TITLE:Boss", "ORG:Phone Org"}, {"NOTE:mine"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "taken-out-" + std::to_string(++n);
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(stem + "-" + path, "Taken", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    const std::string id = contact_at(stem + ".vcf")["id"];
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    json note = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"note", "mine"}}}});
    ASSERT_EQ(settled_status(client(), note), "pending") << note;
    json title = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"title", "Boss"}}}});
    ASSERT_EQ(settled_status(client(), title), "pending") << title;
    json removal;
    if (c.with_delete) {
      removal = client().result("delete_contact", json{{"contact_id", id}});
      ASSERT_EQ(e.column("SELECT status FROM op_queue WHERE id='" + removal.value("queued_op", "") + "'"),
                std::vector<std::string>{"pending"});
    }
    proxy.clear();
    e.sql("UPDATE op_queue SET next_retry=" + std::to_string(now_epoch() + 3600));
    other_client_writes(server, href, c.their_lines, c.theirs);
    if (c.synced) ASSERT_EQ(sync()["result"], "succeeded");

    auto drop = [&](const json& change) {
      EXPECT_EQ(client().result("queue_drop", json{{"queue_id", change["queued_op"]}})["dropped"], change["queued_op"]);
    };
    if (c.dropped == Dropped::the_delete) {
      drop(removal);
      json here = contact_at(stem + ".vcf");
      ASSERT_TRUE(here.is_object()) << "the contact did not come back";
      EXPECT_EQ(here["id"], id);
      EXPECT_EQ(here["note"], "mine");
      EXPECT_EQ(here["title"], "Boss");
      if (c.synced) EXPECT_EQ(here["org"], "Phone Org");
    } else {
      drop(note);
      if (c.dropped == Dropped::the_first_edit_then_the_delete) {
        EXPECT_TRUE(contact_at(stem + ".vcf").is_null()) << "the delete still waits";
        drop(removal);
      }
      json here = contact_at(stem + ".vcf");
      ASSERT_TRUE(here.is_object());
      EXPECT_EQ(here["note"], c.synced ? "theirs" : "as it was");
      EXPECT_EQ(here["title"], "Boss");
    }
    // What waits is written, onto the other client's card.
    for (const json* left : {&note, &title}) {
      if (c.dropped != Dropped::the_delete && left == &note) continue;
      EXPECT_EQ(retry_settled(e.client(), (*left)["queued_op"])["status"], "done") << (*left)["queued_op"];
    }
    testing::CurlReply there = curl(server, "GET", href);
    ASSERT_EQ(there.status, 200);
    for (const std::string& line : c.lines) EXPECT_TRUE(has_property(there.body, line)) << line << "\n" << there.body;
    for (const std::string& line : c.not_there) EXPECT_FALSE(has_property(there.body, line)) << line << "\n" << there.body;
    ASSERT_EQ(sync()["result"], "succeeded");
    json here = contact_at(stem + ".vcf");
    EXPECT_EQ(here["etag"], there.etag);
    EXPECT_EQ(here["title"], "Boss");
    EXPECT_FALSE(here["dirty"]);
    EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
  }
}

// A card the engine made that another client deletes before the next sync
// goes at that sync, also where the server's collection sync leaves out a
// member made and deleted since the token it was asked from (as Xandikos
// does): what the engine wrote is read again unless a listing names it.
// One still there stays, and nothing is left to read again.
TEST_P(ContactCommands, ACardMadeHereThatAnotherClientDeletedGoesAtTheNextSync) {
  ASSERT_EQ(sync()["result"], "succeeded");
  std::map<std::string, std::string> hrefs;
  for (const char* stem : {"kept", "deleted-there"}) {
    json made = client().result("create_contact", json{{"book_id", book_id()},
                                                       {"contact", {{"uid", std::string(stem) + "-" + path},
                                                                    {"fn", stem}}}});
    ASSERT_EQ(settled_status(client(), made), "done") << made;
    hrefs[stem] = made["href"];
  }
  ASSERT_EQ(curl(server, "DELETE", hrefs["deleted-there"]).status / 100, 2);
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n == 0 ? "the next sync" : "the one after");
    ASSERT_EQ(sync()["result"], "succeeded");
    EXPECT_TRUE(e.column("SELECT id FROM contacts WHERE uid='deleted-there-" + path + "'").empty())
        << "the deleted card is still listed";
    EXPECT_EQ(e.column("SELECT id FROM contacts WHERE uid='kept-" + path + "'").size(), 1u);
    EXPECT_TRUE(e.column("SELECT href FROM dav_rereads").empty());
  }
}

// A change the server's card won, kept in the queue for the user, ends
// with the user's delete of the contact: the delete settles it
// (queue_changed "dropped", superseded_by the delete), and the delete is
// written. A delete that meets another client's change of the card is a
// conflict over the card's removal, named as the calendar twin names it.
TEST_P(ContactCommands, AConflictKeptForTheUserEndsWithTheUsersDeleteOfTheContact) {
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string href = path + "conflict-deleted.vcf";
  const std::string uid = "conflict-deleted-" + path;
  put_new_card(server, href, card(uid, "Kept", "as it was"));
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string id = contact_at("conflict-deleted.vcf")["id"];
  other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:theirs"}});
  json kept = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"note", "mine"}}}});
  ASSERT_EQ(settled_status(client(), kept), "conflict") << kept;
  forget_events(client());
  json removed = client().result("delete_contact", json{{"contact_id", id}});
  EXPECT_EQ(settled_status(client(), removed), "done") << removed;
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty()) << "the conflict outlived the delete";
  std::vector<json> told = events_named(client(), "queue_changed");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      json{{"queue_id", kept["queued_op"]}, {"status", "dropped"}, {"superseded_by", removed["queued_op"]}}),
            told.end());
  EXPECT_EQ(curl(server, "GET", href).status, 404);

  const std::string other = path + "removal.vcf";
  const std::string other_uid = "removal-" + path;
  put_new_card(server, other, card(other_uid, "Removal", "as it was"));
  ASSERT_EQ(sync()["result"], "succeeded");
  other_client_writes(server, other, "", {{"NOTE:as it was", "NOTE:theirs"}});
  json refused = client().result("delete_contact", json{{"contact_id", contact_at("removal.vcf")["id"]}});
  EXPECT_EQ(settled_status(client(), refused), "conflict") << refused;
  const json listed = client().result("queue_list", json{{"status", "conflict"}});
  ASSERT_EQ(listed["queue"].size(), 1u) << listed;
  EXPECT_EQ(listed["queue"][0]["payload"]["contested"], json::array({"removal of " + other_uid}));
}

// A change given up (403) and a later change of the same card that meets
// another client's change of a field: the conflict keeps the user's
// version with both changes, and the given-up change ends with it
// (queue_changed "dropped", superseded_by the conflict), so that no retry
// of it answers done with its value nowhere on the server and no drop of
// it leaves the conflict to write it. Taken back, the conflict writes
// both. Let go, it takes back its own change alone: the given-up change
// comes back as it was (brought_back, queue_changed "failed"), the contact
// here showing it on the server's card, and its retry writes it there (or
// keeps it as a conflict where the other client changed its field too).
TEST_P(ContactCommands, AGivenUpChangeEndsInTheConflictOfALaterOne) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 83);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const struct {
    const char* stem;
    bool taken_back;  // the conflict taken back, else let go
    std::string their_lines;
    std::vector<std::pair<std::string, std::string>> theirs;
    json later;                         // the later change, the one the server's card wins
    const char* given_up_ends;          // the given-up change's retry once let go
    std::vector<std::string> there;     // on the server at the end
  } cases[] = {
      {"ended-in-conflict-back", true, "", {{"NOTE:as it was", "NOTE:theirs"}}, {{"note", "mine"}}, "",
       {"TITLE:Boss", "NOTE:mine"}},
      {"ended-in-conflict-dropped", false, "", {{"NOTE:as it was", "NOTE:theirs"}}, {{"note", "mine"}}, "done",
       {"TITLE:Boss", "NOTE:theirs"}},
      {"ended-in-conflict-same-field", false, "TITLE:Their title\r\n", {}, {{"title", "Chief"}}, "conflict",
       {"TITLE:Their title", "NOTE:as it was"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stem);
    const std::string stem = c.stem;
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(stem + "-" + path, "Ended", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    const std::string id = contact_at(stem + ".vcf")["id"];
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"title", "Boss"}}}});
    const std::string given_up = title["queued_op"];
    ASSERT_EQ(settled_status(client(), title), "failed") << title;
    const std::string their_tag = other_client_writes(server, href, c.their_lines, c.theirs);
    forget_events(client());
    json later = client().result("update_contact", json{{"contact_id", id}, {"contact", c.later}});
    const std::string conflict = later["queued_op"];
    ASSERT_EQ(settled_status(client(), later), "conflict") << later;
    EXPECT_EQ(e.column("SELECT id FROM op_queue"), std::vector<std::string>{conflict})
        << "the given-up change outlived the conflict";
    std::vector<json> told = events_named(client(), "queue_changed");
    EXPECT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", given_up}, {"status", "dropped"}, {"superseded_by", conflict}}),
              told.end());
    json here = contact_at(stem + ".vcf");
    EXPECT_EQ(here["etag"], their_tag);

    if (c.taken_back) {
      const json listed = client().result("queue_list", json{{"status", "conflict"}});
      ASSERT_EQ(listed["queue"].size(), 1u) << listed;
      const std::string users = listed["queue"][0]["payload"].value("user_vcard", "");
      EXPECT_TRUE(has_property(users, "TITLE:Boss") && has_property(users, "NOTE:mine")) << users;
      EXPECT_EQ(here["note"], "theirs");
      EXPECT_EQ(here["title"], "");
      EXPECT_EQ(retry_settled(e.client(), conflict)["status"], "done");
    } else {
      forget_events(client());
      json dropped = client().result("queue_drop", json{{"queue_id", conflict}});
      EXPECT_EQ(dropped["dropped"], conflict);
      EXPECT_EQ(dropped["brought_back"], json::array({given_up}));
      told = events_named(client(), "queue_changed");
      EXPECT_NE(std::find(told.begin(), told.end(), json{{"queue_id", given_up}, {"status", "failed"}}), told.end());
      EXPECT_EQ(e.column("SELECT status FROM op_queue"), std::vector<std::string>{"failed"});
      EXPECT_EQ(curl(server, "GET", href).etag, their_tag) << "the drop wrote something";
      here = contact_at(stem + ".vcf");
      EXPECT_EQ(here["title"], "Boss") << "the given-up change is not shown";
      // A sync keeps showing it on the server's card.
      ASSERT_EQ(sync()["result"], "succeeded");
      EXPECT_EQ(contact_at(stem + ".vcf")["title"], "Boss");
      EXPECT_EQ(retry_settled(e.client(), given_up)["status"], c.given_up_ends);
    }
    testing::CurlReply there = curl(server, "GET", href);
    for (const std::string& line : c.there) EXPECT_TRUE(has_property(there.body, line)) << line << "\n" << there.body;
    if (std::string(c.given_up_ends) == "conflict") {
      const json queue = client().result("queue_list", json{{"status", "conflict"}})["queue"];
      ASSERT_EQ(queue.size(), 1u) << queue;
      EXPECT_EQ(queue[0]["payload"]["contested"], json::array({"title"}));
      EXPECT_TRUE(has_property(queue[0]["payload"].value("user_vcard", ""), "TITLE:Boss")) << queue[0];
      client().result("queue_drop", json{{"queue_id", given_up}});
    }
    ASSERT_EQ(sync()["result"], "succeeded");
    here = contact_at(stem + ".vcf");
    EXPECT_EQ(here["etag"], there.etag);
    EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
  }
}

// A change given up (403), then the user's delete of the contact: the
// delete is written, and the given-up change ends with it (queue_changed
// "dropped", superseded_by the delete), never "done": nothing of it
// reached the server.
TEST_P(ContactCommands, AGivenUpChangeEndsWithTheUsersDelete) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 87);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const std::string href = path + "ended-by-delete.vcf";
  put_new_card(server, href, card("ended-by-delete-" + path, "Ended", "as it was"));
  ASSERT_EQ(sync()["result"], "succeeded");
  const std::string id = contact_at("ended-by-delete.vcf")["id"];
  proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
  json title = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"title", "Boss"}}}});
  ASSERT_EQ(settled_status(client(), title), "failed") << title;
  forget_events(client());
  json removal = client().result("delete_contact", json{{"contact_id", id}});
  ASSERT_EQ(settled_status(client(), removal), "done") << removal;
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty()) << "the given-up change outlived the delete";
  std::vector<json> told = events_named(client(), "queue_changed");
  EXPECT_NE(std::find(told.begin(), told.end(),
                      json{{"queue_id", title["queued_op"]}, {"status", "dropped"}, {"superseded_by", removal["queued_op"]}}),
            told.end());
  EXPECT_EQ(curl(server, "GET", href).status, 404);
}

// A conflict that ended a given-up change shows the server's card as each
// sync reads it: the contact holds no change of its own beside the
// conflict, and a card another client writes since is never kept out by
// it. The later change that met the other client's card is an edit of a
// field both changed, or the user's delete.
TEST_P(ContactCommands, AConflictThatEndedAGivenUpChangeShowsEachSyncsCard) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 89);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  for (const bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "a delete" : "an edit");
    const std::string stem = deleted ? "shown-after-delete" : "shown-after-edit";
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(stem + "-" + path, "Shown", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    const std::string id = contact_at(stem + ".vcf")["id"];
    proxy.add({.fault = peers::DavFaultProxy::Fault::forbidden, .method = "PUT", .path_prefix = href, .times = 1});
    json title = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"title", "Boss"}}}});
    ASSERT_EQ(settled_status(client(), title), "failed") << title;
    other_client_writes(server, href, "", {{"NOTE:as it was", "NOTE:theirs"}});
    json later = deleted ? client().result("delete_contact", json{{"contact_id", id}})
                         : client().result("update_contact", json{{"contact_id", id}, {"contact", {{"note", "mine"}}}});
    ASSERT_EQ(settled_status(client(), later), "conflict") << later;
    EXPECT_EQ(contact_at(stem + ".vcf")["dirty"], false);

    const std::string their_tag = other_client_writes(server, href, "ORG:Phone Org\r\n");
    ASSERT_EQ(sync()["result"], "succeeded");
    json here = contact_at(stem + ".vcf");
    EXPECT_EQ(here["org"], "Phone Org");
    EXPECT_EQ(here["note"], "theirs");
    EXPECT_EQ(here["title"], "");
    EXPECT_EQ(here["etag"], their_tag);
    EXPECT_EQ(e.column("SELECT status FROM op_queue WHERE id='" + later.value("queued_op", "") + "'"),
              std::vector<std::string>{"conflict"});
  }
}

// A delete let go takes back the delete alone: the changes it took over
// before the server had it (an edit the queue pass found with its contact
// deleted here, a conflict kept for the user) come back as they were, the
// contact with them on it, and what still waits is written onto what the
// other client did meanwhile as any edit: merged, or a conflict holding
// the user's value where both changed the field. So does a delete the
// server refused for the other client's change, kept as a conflict. Ended
// for good with the delete, the edit was neither written nor kept
// anywhere.
TEST_P(ContactCommands, ADeleteLetGoBringsBackTheChangesItTookOver) {
  const std::string url = server.url;
  peers::DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 92);
  account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  const struct {
    const char* name;
    bool kept_conflict;  // the edit a conflict before the delete, else waiting
    bool refused;        // the delete refused for the other client's change before the drop
    std::vector<std::pair<std::string, std::string>> theirs;
    std::string their_lines;
    const char* settled;             // the edit's status once written again
    std::vector<std::string> lines;  // on the server at the end
  } cases[] = {
      {"a waiting edit, another field changed there", false, false, {}, "ORG:Phone Org\r\n", "done",
       {"NOTE:mine", "ORG:Phone Org"}},
      {"a waiting edit, its field changed there", false, false, {{"NOTE:as it was", "NOTE:theirs"}}, "", "conflict",
       {"NOTE:theirs"}},
      {"a conflict kept for the user", true, false, {{"NOTE:as it was", "NOTE:theirs"}}, "", "conflict",
       {"NOTE:theirs"}},
      {"a waiting edit, the delete refused", false, true, {}, "ORG:Phone Org\r\n", "done",
       {"NOTE:mine", "ORG:Phone Org"}},
      {"a conflict kept for the user, the delete refused", true, true, {{"NOTE:as it was", "NOTE:theirs"}}, "",
       "conflict", {"NOTE:theirs", "ORG:Phone Org"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "brought-back-" + std::to_string(++n);
    const std::string href = path + stem + ".vcf";
    put_new_card(server, href, card(stem + "-" + path, "Brought", "as it was"));
    ASSERT_EQ(sync()["result"], "succeeded");
    const std::string id = contact_at(stem + ".vcf")["id"];
    if (c.kept_conflict) {
      other_client_writes(server, href, c.their_lines, c.theirs);
    } else {
      proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "PUT", .path_prefix = href, .times = 1});
    }
    json note = client().result("update_contact", json{{"contact_id", id}, {"contact", {{"note", "mine"}}}});
    const std::string edit = note["queued_op"];
    ASSERT_EQ(settled_status(client(), note), c.kept_conflict ? "conflict" : "pending") << note;
    proxy.add({.fault = peers::DavFaultProxy::Fault::unavailable, .method = "DELETE", .path_prefix = href, .times = 100});
    forget_events(client());
    json removal = client().result("delete_contact", json{{"contact_id", id}});
    // The waiting edit is due: the queue pass finds its contact deleted here.
    if (!c.kept_conflict) e.sql("UPDATE op_queue SET next_retry=0 WHERE id='" + edit + "'");
    ASSERT_EQ(settled_status(client(), removal), "pending") << removal;
    std::vector<json> told = events_named(client(), "queue_changed");
    ASSERT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", edit}, {"status", "dropped"}, {"superseded_by", removal["queued_op"]}}),
              told.end());
    if (!c.kept_conflict) other_client_writes(server, href, c.their_lines, c.theirs);
    if (c.refused) {
      if (c.kept_conflict) other_client_writes(server, href, "ORG:Phone Org\r\n", {});
      proxy.clear();
      json refused = retry_settled(e.client(), removal["queued_op"]);
      ASSERT_EQ(refused["status"], "conflict") << refused;
      EXPECT_EQ(refused["payload"]["contested"], json::array({"removal of " + stem + "-" + path})) << refused;
      EXPECT_EQ(contact_at(stem + ".vcf")["org"], "Phone Org");
    }

    forget_events(client());
    json dropped = client().result("queue_drop", json{{"queue_id", removal["queued_op"]}});
    EXPECT_EQ(dropped["dropped"], removal["queued_op"]);
    EXPECT_EQ(dropped["brought_back"], json::array({edit}));
    told = events_named(client(), "queue_changed");
    EXPECT_NE(std::find(told.begin(), told.end(),
                        json{{"queue_id", edit}, {"status", c.kept_conflict ? "conflict" : "pending"}}),
              told.end());
    json here = contact_at(stem + ".vcf");
    ASSERT_TRUE(here.is_object()) << "the contact did not come back";
    EXPECT_EQ(here["id"], id);
    EXPECT_EQ(here["note"], c.kept_conflict ? "theirs" : "mine");
    proxy.clear();
    if (!c.kept_conflict) {
      std::optional<json> settled = client().wait_event("queue_changed", 60000, [&](const json& d) {
        return d.value("queue_id", "") == edit && d.value("status", "") != "pending";
      });
      ASSERT_TRUE(settled) << "the edit brought back was not written";
      EXPECT_EQ((*settled)["data"]["status"], c.settled);
    }
    const json queue = client().result("queue_list", json{{"status", ""}})["queue"];
    if (std::string(c.settled) == "conflict") {
      ASSERT_EQ(queue.size(), 1u) << queue;
      EXPECT_EQ(queue[0]["id"], edit);
      EXPECT_EQ(queue[0]["status"], "conflict");
      EXPECT_EQ(queue[0]["payload"]["contested"], json::array({"note"}));
      EXPECT_TRUE(has_property(queue[0]["payload"].value("user_vcard", ""), "NOTE:mine")) << queue[0];
    } else {
      EXPECT_TRUE(queue.empty()) << queue;
    }
    testing::CurlReply there = curl(server, "GET", href);
    ASSERT_EQ(there.status, 200);
    for (const std::string& line : c.lines) EXPECT_TRUE(has_property(there.body, line)) << line << "\n" << there.body;
    if (!queue.empty()) client().result("queue_drop", json{{"queue_id", edit}});
  }
}

// A card noted to be read again at the next sync of its book (the engine
// wrote it) goes with the book when the server no longer has it.
TEST_P(ContactCommands, CardsToReadAgainGoWithTheirBook) {
  const std::string doomed = testing::make_book(server, "doomed");
  ASSERT_EQ(sync()["result"], "succeeded");
  std::string doomed_id;
  const json books = client().result("list_address_books", json{{"account_id", account}});
  for (const json& b : books["books"])
    if (b.value("path", "") == doomed) doomed_id = b.value("id", "");
  ASSERT_FALSE(doomed_id.empty());
  json made = client().result("create_contact", json{{"book_id", doomed_id}, {"contact", {{"fn", "Soon gone"}}}});
  ASSERT_EQ(settled_status(client(), made), "done") << made;
  EXPECT_EQ(e.column("SELECT collection_id FROM dav_rereads"), std::vector<std::string>{doomed_id});
  ASSERT_EQ(curl(server, "DELETE", doomed).status / 100, 2);
  ASSERT_EQ(sync()["result"], "succeeded");
  EXPECT_TRUE(e.column("SELECT id FROM address_books WHERE id='" + doomed_id + "'").empty());
  EXPECT_TRUE(e.column("SELECT href FROM dav_rereads").empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, ContactCommands, ::testing::Values("radicale", "xandikos"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ---- One server only ---------------------------------------------------------

// A write the server answers without a tag: the tag is read back with a GET.
TEST(ContactWrites, AWriteAnsweredWithoutATagReadsItBack) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  DavServer server = testing::xandikos_server();
  std::string account = e.add_account(json{{"email", "carol@example.org"},
                                           {"username", server.user},
                                           {"password", server.password},
                                           {"dav_base_url", server.url + "/"}})
                            .value("id", "");
  std::string path = testing::make_book(server, "notag");
  put_new_card(server, path + "n.vcf", card("n-" + path, "Nn"));
  json receipt = e.client().result("sync_contacts", json{{"account_id", account}});
  json finished = wait_sync_finished(e.client(), receipt.value("op_id", ""));
  std::string contact_id;
  json books = e.client().result("list_address_books", json{{"account_id", account}})["books"];
  for (const json& b : books)
    if (b.value("path", "") == path)
      contact_id = e.client().result("list_contacts", json{{"book_id", b["id"]}})["contacts"][0].value("id", "");
  ASSERT_FALSE(contact_id.empty()) << finished.dump() << "\n" << books.dump() << "\npath " << path;

  const std::string marker = peers::value("XANDIKOS_DIR") + path.substr(0, path.size() - 1) + ".no-put-etag";
  std::ofstream(marker).put('x');
  json r = e.client().result("update_contact", json{{"contact_id", contact_id}, {"note", "no tag"}});
  EXPECT_EQ(settled_status(e.client(), r), "done");
  std::remove(marker.c_str());
  testing::CurlReply on_server = curl(server, "GET", path + "n.vcf");
  EXPECT_NE(on_server.body.find("NOTE:no tag"), std::string::npos);
  EXPECT_FALSE(on_server.etag.empty());
  if (r["queue_status"] == "done") EXPECT_EQ(r["etag"], on_server.etag);
  json stored = e.client().result("get_contact", json{{"contact_id", contact_id}});
  EXPECT_EQ(stored["etag"], on_server.etag);
  EXPECT_FALSE(stored["dirty"]);
}

// One account on Radicale with one synchronised card, for the tests of a
// single server.
class RadicaleBook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    account = e.add_dav_account(server.user, server.password, server.url + "/");
    path = testing::make_book(server, "one");
    put_new_card(server, path + "k.vcf", card("k-" + path, "Kk", "base"));
    json receipt = c().result("sync_contacts", json{{"account_id", account}});
    ASSERT_TRUE(c().wait_event("sync_finished", 120000, [&](const json& d) {
      return d.value("op_id", "") == receipt.value("op_id", "");
    }));
    json books = c().result("list_address_books", json{{"account_id", account}})["books"];
    for (const json& b : books)
      if (b.value("path", "") == path) book = b.value("id", "");
    json contacts = c().result("list_contacts", json{{"book_id", book}})["contacts"];
    ASSERT_EQ(contacts.size(), 1u);
    contact = contacts[0].value("id", "");
  }

  EngineClient& c() { return e.client(); }
  json stored() { return c().result("get_contact", json{{"contact_id", contact}}); }

  AccountDaemon e;
  DavServer server = testing::radicale_server();
  std::string account, path, book, contact;
};

// A change the store or the queue refuses is a failure the client may try
// again, and leaves nothing half done.
TEST_F(RadicaleBook, ARefusedLocalWriteOrQueueItemIsAFailureAndUndone) {
  e.sql("CREATE TRIGGER no_queue BEFORE INSERT ON op_queue BEGIN SELECT RAISE(ABORT, 'no'); END;");
  json before = stored();
  const json refused = refusal("local", "cannot queue contact change", true, book);
  EXPECT_EQ(c().call("create_contact", json{{"book_id", book}, {"fn", "New"}})["error"], refused);
  EXPECT_EQ(c().result("list_contacts", json{{"book_id", book}})["count"], 1);
  EXPECT_EQ(c().call("update_contact", json{{"contact_id", contact}, {"note", "edit"}})["error"], refused);
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(c().call("delete_contact", json{{"contact_id", contact}})["error"], refused);
  EXPECT_EQ(stored(), before);
  e.sql("DROP TRIGGER no_queue;");

  e.sql("CREATE TRIGGER no_store BEFORE INSERT ON contacts BEGIN SELECT RAISE(ABORT, 'no'); END;"
        "CREATE TRIGGER no_delete BEFORE DELETE ON contacts BEGIN SELECT RAISE(ABORT, 'no'); END;");
  EXPECT_EQ(c().call("create_contact", json{{"book_id", book}, {"fn", "New"}})["error"],
            refusal("local", "cannot store contact", true, book));
  EXPECT_EQ(c().call("update_contact", json{{"contact_id", contact}, {"note", "edit"}})["error"],
            refusal("local", "cannot store contact", true, book));
  EXPECT_EQ(c().call("delete_contact", json{{"contact_id", contact}})["error"],
            refusal("local", "cannot delete contact", true, book));
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
  e.sql("DROP TRIGGER no_store; DROP TRIGGER no_delete;");
  EXPECT_EQ(stored(), before);
}

// A contacts sync whose store writes fail, the database held by another
// program, fails as the store's ("local") instead of reporting success
// with nothing stored; once the database is free the next sync stores all.
TEST_F(RadicaleBook, ASyncWhoseStoreWritesFailFails) {
  put_new_card(server, path + "n.vcf", card("n-" + path, "Nn"));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(e.daemon().db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  json receipt = c().result("sync_contacts", json{{"account_id", account}});
  json record = wait_sync_finished(c(), receipt.value("op_id", ""));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(record["result"], "failed") << record;
  EXPECT_EQ(record["error"]["category"], "local") << record;
  EXPECT_NE(record["error"]["message"].get<std::string>().find("address book could not be stored: "),
            std::string::npos)
      << record;
  EXPECT_EQ(c().result("list_contacts", json{{"book_id", book}})["count"], 1);

  receipt = c().result("sync_contacts", json{{"account_id", account}});
  EXPECT_EQ(wait_sync_finished(c(), receipt.value("op_id", ""))["result"], "succeeded");
  EXPECT_EQ(c().result("list_contacts", json{{"book_id", book}})["count"], 2);
}

// Line breaks in what a client sends stay inside their field on the
// server: none starts a property of its own.
TEST_F(RadicaleBook, LineBreaksInFieldsNeverStartALineOnTheServer) {
  json fields{{"uid", "inj\r\nX-INJECTED:uid-" + path},
              {"fn", "a\rX-INJECTED:fn"},
              {"note", "b\r\nX-INJECTED:note"},
              {"birthday", "1980-01-01\nX-INJECTED:bday"},
              {"emails", json::array({{{"value", "e@x.example\r\nX-INJECTED:email"}, {"type", "work\r\nX-INJECTED:type"}}})},
              {"addresses", json::array({{{"street", "st\nX-INJECTED:adr"}}})},
              {"groups", json::array({"g\r\nX-INJECTED:group"})}};
  json created = c().result("create_contact", json{{"book_id", book}, {"contact", fields}});
  ASSERT_EQ(settled_status(c(), created), "done") << created;
  EXPECT_EQ(created["uid"], "injX-INJECTED:uid-" + path);
  json edited = c().result("update_contact", json{{"contact_id", contact}, {"note", "c\nX-INJECTED:edit"}});
  ASSERT_EQ(settled_status(c(), edited), "done") << edited;
  for (const std::string& href : {created.value("href", ""), path + "k.vcf"}) {
    testing::CurlReply on_server = curl(server, "GET", href);
    ASSERT_EQ(on_server.status, 200) << href;
    for (const VcardLine& l : vcard_lines(on_server.body))
      EXPECT_FALSE(l.text.starts_with("X-INJECTED")) << on_server.body;
    EXPECT_TRUE(testing::vobject_read(on_server.body).is_object());
  }
}

// Two edits made while the server could not be reached both go out once it
// can: the second is sent on the tag the first one's write gave the card,
// not refused as stale.
TEST_F(RadicaleBook, AWaitingEditTakesTheTagOfTheWriteBeforeIt) {
  c().result("update_account", json{{"account_id", account}, {"dav_base_url", "http://127.0.0.1:1/"}});
  for (const char* note : {"first", "second"}) {
    json r = c().result("update_contact", json{{"contact_id", contact}, {"note", note}});
    EXPECT_EQ(settled_status(c(), r), "pending") << r;
  }
  c().result("update_account", json{{"account_id", account}, {"dav_base_url", server.url + "/"}});
  e.sql("UPDATE op_queue SET next_retry=0;");
  forget_events(c());

  // Any contact command runs a queue pass: both items go in it.
  json other = c().result("create_contact", json{{"book_id", book}, {"fn", "Trigger"}});
  EXPECT_EQ(settled_status(c(), other), "done");
  EXPECT_TRUE(e.column("SELECT id FROM op_queue").empty());
  EXPECT_TRUE(events_named(c(), "contacts_write_conflict").empty());
  testing::CurlReply on_server = curl(server, "GET", path + "k.vcf");
  EXPECT_TRUE(has_property(on_server.body, "NOTE:second")) << on_server.body;
  json now = stored();
  EXPECT_FALSE(now["dirty"]);
  EXPECT_FALSE(now["conflict"]);
  EXPECT_EQ(now["etag"], on_server.etag);
}

// A DAV server that takes connections and never answers; drop() closes
// those it holds, as a server going away would, and goes on taking new ones.
class SilentServer {
 public:
  SilentServer() {
    listener_ = peers::listen_loopback(port_, 8);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{listener_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        int fd = accept(listener_, nullptr, nullptr);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0) held_.push_back(fd);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    drop();
    close(listener_);
  }
  // Waits until a connection is held; false after 10 s without one.
  bool holding() {
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!held_.empty()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  void drop() {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : held_) close(fd);
    held_.clear();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> held_;
  std::thread thread_;
};

// The account's DAV slot runs one sync at a time: a request made while one
// runs joins it and starts nothing.
TEST(ContactSync, RequestsJoinTheSyncRunningInTheDavSlot) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  SilentServer server;
  std::string account =
      e.add_account(json{{"email", "slot@example.org"}, {"password", "pw"}, {"dav_base_url", server.url()}})
          .value("id", "");
  EngineClient& c = e.client();
  auto finished = [&](const json& op) {
    std::optional<json> done = c.wait_event("sync_finished", 60000, [&](const json& d) {
      return d.value("op_id", "") == op.value("op_id", "");
    });
    EXPECT_TRUE(done) << "no end of " << op;
    return done ? (*done)["data"] : json();
  };

  // A request while the contacts sync runs joins it; the sync ends failed
  // when its server goes away.
  json own = c.result("sync_contacts", json{{"account_id", account}});
  EXPECT_FALSE(own["merged"]);
  EXPECT_EQ(own["type"], "contacts_sync");
  ASSERT_TRUE(server.holding());
  json again = c.result("sync_contacts", json{{"account_id", account}});
  EXPECT_TRUE(again["merged"]);
  EXPECT_EQ(again["op_id"], own["op_id"]);
  server.drop();
  json record = finished(own);
  EXPECT_EQ(record["result"], "failed");
  EXPECT_EQ(record["error"]["category"], "network");
  EXPECT_TRUE(record["error"]["retryable"]);
  EXPECT_EQ(record["error"]["owner"], account);
}

// Through a proxy to Radicale, as a user of its own with two address books
// of three and two cards. A run whose second book fails counts what it
// stored of the first. A home listing that is no whole listing (cut before
// its multistatus, empty, a web page) fails the run, and every book and
// contact stays.
TEST(ContactSync, NoListingFailsTheRunAndAFailedRunCountsWhatItStored) {
  using peers::DavFaultProxy;
  using Fault = DavFaultProxy::Fault;
  const DavServer server = testing::radicale_own_server("garbled");
  const std::string home = "/" + server.user + "/", a = home + "a/", b = home + "b/";
  for (const std::string& path : {a, b})
    testing::create_collection(server.url, path, server.user, server.password, "MKCOL", testing::mkcol_address_book_body(path));
  for (int n = 0; n < 5; ++n) {
    const std::string& path = n < 3 ? a : b;
    put_new_card(server, path + std::to_string(n) + ".vcf", card(path + std::to_string(n), n < 3 ? "A" : "B"));
  }
  const std::string url = server.url;
  DavFaultProxy proxy(std::atoi(url.substr(url.rfind(':') + 1).c_str()), 54);
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  EngineClient& c = e.client();
  std::string account = e.add_dav_account(server.user, server.password, proxy.url() + "/");
  auto sync = [&] {
    json receipt = c.result("sync_contacts", json{{"account_id", account}});
    return wait_sync_finished(c, receipt.value("op_id", ""));
  };
  auto stored = [&] {
    std::vector<std::string> names;
    json listed = c.result("list_contacts", json{{"book_id", ""}, {"account_id", account}});
    for (const json& contact : listed["contacts"]) names.push_back(contact["fn"]);
    std::sort(names.begin(), names.end());
    return names;
  };

  proxy.add({.fault = Fault::unavailable, .method = "REPORT", .path_prefix = b});
  json done = sync();
  EXPECT_EQ(done["result"], "failed") << done;
  EXPECT_EQ(done["counts"], (json{{"books", 2}, {"conflicts", 0}, {"contacts_deleted", 0}, {"contacts_fetched", 3}}))
      << done;
  EXPECT_EQ(stored(), (std::vector<std::string>{"A", "A", "A"}));
  proxy.clear();
  done = sync();
  EXPECT_EQ(done["result"], "succeeded") << done;
  const std::vector<std::string> all{"A", "A", "A", "B", "B"};
  ASSERT_EQ(stored(), all);

  const std::string listing = "<resourcetype/>";
  const struct {
    const char* what;
    DavFaultProxy::Rule rule;
  } cases[] = {
      {"cut before its multistatus",
       {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = home, .body_has = listing, .fraction = 0.01}},
      {"empty", {.fault = Fault::cut, .method = "PROPFIND", .path_prefix = home, .body_has = listing, .fraction = 0}},
      {"a web page", {.fault = Fault::page, .method = "PROPFIND", .path_prefix = home, .body_has = listing}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    proxy.clear();
    proxy.add(k.rule);
    done = sync();
    EXPECT_EQ(done["result"], "failed") << done;
    EXPECT_EQ(done["error"]["message"], "address book listing answer is not a DAV listing") << done;
    EXPECT_EQ(stored(), all);
  }
}

TEST(ContactRefusals, UnknownTargetsAndProvidersWithoutCardDav) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  EngineClient& c = e.client();
  EXPECT_EQ(c.call("sync_contacts", json{{"account_id", "acc-nope"}})["error"],
            refusal("local", "account not found", false, "acc-nope"));
  std::string gmail = e.add_account(json{{"email", "g@gmail.com"}, {"password", "x"}, {"provider_profile", "gmail"}})
                          .value("id", "");
  EXPECT_EQ(c.call("sync_contacts", json{{"account_id", gmail}})["error"],
            refusal("no_carddav",
                    "Gmail 当前授权范围不包含通讯录，无法同步联系人（需在 Google 授权中追加通讯录权限并重新授权后才可同步）。",
                    false, gmail));
  std::string qq = e.add_account(json{{"email", "q@qq.com"}, {"password", "x"}, {"provider_profile", "qq"}})
                       .value("id", "");
  EXPECT_EQ(c.call("sync_contacts", json{{"account_id", qq}})["error"],
            refusal("no_carddav", "该邮箱服务不提供 CardDAV，无法通过此方式同步联系人。", false, qq));
  EXPECT_EQ(c.call("get_contact", json{{"contact_id", "ct-nope"}})["error"],
            refusal("local", "contact not found", false, "ct-nope"));
  EXPECT_EQ(c.call("update_contact", json{{"contact_id", "ct-nope"}})["error"],
            refusal("local", "contact not found", false, "ct-nope"));
  EXPECT_EQ(c.call("delete_contact", json{{"contact_id", "ct-nope"}})["error"],
            refusal("local", "contact not found", false, "ct-nope"));
  EXPECT_EQ(c.call("create_contact", json{{"book_id", "book-nope"}})["error"],
            refusal("local", "address book not found", false, "book-nope"));
  EXPECT_EQ(c.result("list_contacts", json{{"book_id", "book-nope"}})["count"], 0);
}

}  // namespace
}  // namespace orvane
