// The agents' calendar and contact reads through the real engine, on what a
// sync brought in from the harness's DAV servers: two accounts (the test
// user on Radicale, the one on Xandikos, each with a calendar and an address
// book of the test's own), an agent granted "read" on the first only, and a
// second agent with no grant. The agent speaks on a connection of its own; what it receives
// is checked against the server's copy (read with curl), and every call
// against its one audit row.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "commands/tests/contact_peers.h"
#include "commands/tests/dav_peers.h"

namespace orvane {
namespace {

using testing::calendar_text;
using testing::DavServer;

const int64_t kMay2026 = 1777593600;   // 2026-05-01T00:00:00Z
const int64_t kJune2026 = 1780272000;  // 2026-06-01T00:00:00Z

// More octets than one content line should hold, so a server may fold it.
const std::string kReviewTitle = "第二季度预算评审：市场部、研发部与财务部联合会议（上海）";

// Three daily occurrences from 4 May 09:00, the second moved to 10:30 and
// renamed.
std::string series_text(const std::string& uid) {
  return calendar_text(
      "BEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260504T090000Z\r\nDURATION:PT30M\r\n"
      "RRULE:FREQ=DAILY;COUNT=3\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
      "BEGIN:VEVENT\r\nUID:" + uid +
      "\r\nDTSTAMP:20260101T000000Z\r\nRECURRENCE-ID:20260505T090000Z\r\n"
      "DTSTART:20260505T103000Z\r\nDURATION:PT30M\r\nSUMMARY:Standup moved\r\nEND:VEVENT\r\n");
}

std::string card_text(const std::string& uid, const std::string& fn, const std::string& family,
                      const std::string& given, const std::string& email) {
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + fn + "\r\nN:" + family + ";" + given +
         ";;;\r\nEMAIL;TYPE=INTERNET:" + email + "\r\nEND:VCARD\r\n";
}

// An account's server, with a calendar and an address book of the test's
// own on it.
struct DavHome {
  DavServer server;
  std::string calendar_path;
  std::string book_path;
};

DavHome dav_home(const DavServer& server, const std::string& stem) {
  return {server, testing::make_calendar(server, stem), testing::make_book(server, stem)};
}

class AgentDavReads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.started());
    mine = dav_home(testing::radicale_server(), "agent");
    theirs = dav_home(testing::xandikos_server(), "agent-other");
    testing::curl_put(mine.server, mine.calendar_path + "series.ics",
                      series_text("series-" + mine.calendar_path));
    testing::curl_put(mine.server, mine.calendar_path + "review.ics",
                      testing::vevent_text("review-" + mine.calendar_path, kReviewTitle, "20260506T140000Z"));
    testing::curl_put(theirs.server, theirs.calendar_path + "private.ics",
                      testing::vevent_text("private-" + theirs.calendar_path, "Private appointment",
                                           "20260505T080000Z"));
    testing::put_new_card(mine.server, mine.book_path + "wang.vcf",
                          card_text("wang-" + mine.book_path, "王小明", "王", "小明", "wang@example.cn"));
    testing::put_new_card(mine.server, mine.book_path + "ann.vcf",
                          card_text("ann-" + mine.book_path, "Ann Lee", "Lee", "Ann", "ann@example.org"));
    testing::put_new_card(theirs.server, theirs.book_path + "secret.vcf",
                          card_text("secret-" + theirs.book_path, "Sam Secret", "Secret", "Sam",
                                    "sam@example.org"));

    account = add_account(mine.server);
    other = add_account(theirs.server);
    for (const std::string& id : {account, other}) {
      sync("sync_calendars", id);
      sync("sync_contacts", id);
    }
    calendar = collection_id("list_calendars", "calendars", account, mine.calendar_path);
    other_calendar = collection_id("list_calendars", "calendars", other, theirs.calendar_path);
    book = collection_id("list_address_books", "books", account, mine.book_path);
    other_book = collection_id("list_address_books", "books", other, theirs.book_path);

    json reader = client().result("agent_register", json{{"name", "reader"}});
    reader_id = reader["agent_id"];
    reader_token = reader["token"];
    json stranger = client().result("agent_register", json{{"name", "stranger"}});
    stranger_id = stranger["agent_id"];
    stranger_token = stranger["token"];
    client().result("agent_set_grant", json{{"agent_id", reader_id}, {"account_id", account}, {"tier", "read"}});

    agent_connection = std::make_unique<EngineClient>(engine.daemon());
  }

  EngineClient& client() { return engine.client(); }

  std::string add_account(const DavServer& peer) {
    return engine.add_account({{"email", peer.user + "@example.org"},
                               {"username", peer.user},
                               {"password", peer.password},
                               {"dav_base_url", peer.url + "/"}})
        .value("id", "");
  }

  // Runs a sync command to its end; expects it to succeed.
  void sync(const std::string& cmd, const std::string& id) {
    json receipt = client().result(cmd, {{"account_id", id}});
    json done = wait_sync_finished(client(), receipt.value("op_id", ""));
    if (done.is_null()) return;
    EXPECT_EQ(done["result"], "succeeded") << cmd << " " << done;
    forget_events(client());
  }

  std::string collection_id(const std::string& cmd, const std::string& key, const std::string& id,
                            const std::string& path) {
    json listed = client().result(cmd, {{"account_id", id}});
    for (const json& c : listed[key]) {
      if (c["path"] == path) return c["id"];
    }
    ADD_FAILURE() << "no " << path << " in " << cmd << " of " << id;
    return "";
  }

  // One agent call on the agent's own connection.
  json call(const std::string& token, const std::string& tool, const json& tool_args,
            const json& params = json::object()) {
    json p{{"token", token}, {"tool", tool}, {"args", tool_args}};
    p.update(params);
    return agent_connection->call("agent_call", p);
  }

  // The audit rows as [agent_id, account_id, tool, target, result, detail],
  // oldest first.
  std::vector<std::vector<std::string>> audit() {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& row : engine.column(
             "SELECT json_array(agent_id,account_id,tool,target,result,detail) FROM agent_audit ORDER BY rowid")) {
      rows.push_back(json::parse(row).get<std::vector<std::string>>());
    }
    return rows;
  }

  std::string contact_id(const std::string& book_id, const std::string& fn) {
    json listed = client().result("list_contacts", {{"book_id", book_id}});
    for (const json& c : listed["contacts"]) {
      if (c["fn"] == fn) return c["id"];
    }
    ADD_FAILURE() << "no contact " << fn << " in " << book_id;
    return "";
  }

  AccountDaemon engine;
  std::unique_ptr<EngineClient> agent_connection;
  DavHome mine, theirs;
  std::string account, other, calendar, other_calendar, book, other_book;
  std::string reader_id, reader_token, stranger_id, stranger_token;
};

// Title@start of each occurrence.
std::vector<std::string> occurrences(const json& events) {
  std::vector<std::string> out;
  for (const json& e : events) out.push_back(e["title"].get<std::string>() + "@" + e["start"].get<std::string>());
  return out;
}

TEST_F(AgentDavReads, TheAgentReadsWhatTheServerHolds) {
  const json window{{"from_epoch", kMay2026}, {"to_epoch", kJune2026}};
  json in_calendar = window;
  in_calendar["calendar_id"] = calendar;

  // The recurring event expanded with its moved occurrence, and the CJK
  // title byte for byte.
  json listed = call(reader_token, "list_calendar_events", in_calendar, {{"account_id", account}});
  ASSERT_TRUE(listed["ok"].get<bool>()) << listed;
  EXPECT_EQ(listed["result"]["account_id"], account);
  json events = listed["result"]["data"]["events"];
  EXPECT_EQ(occurrences(events),
            (std::vector<std::string>{"Standup@2026-05-04T09:00:00Z", "Standup moved@2026-05-05T10:30:00Z",
                                      "Standup@2026-05-06T09:00:00Z", kReviewTitle + "@2026-05-06T14:00:00Z"}));
  // Each occurrence stems from the server's current resource.
  for (const json& e : events) {
    testing::CurlReply held = testing::curl(mine.server, "GET", e["href"]);
    EXPECT_EQ(held.status, 200) << e["href"];
    EXPECT_EQ(e["etag"], held.etag) << e["href"];
    EXPECT_NE(held.body.find(e["icsuid"].get<std::string>()), std::string::npos);
  }
  EXPECT_EQ(listed["result"]["data"], client().result("list_calendar_events", in_calendar));

  // Over the whole account: the same occurrences among the account's own,
  // and nothing of the other account.
  json whole_account = window;
  whole_account["account_id"] = account;
  json everything = call(reader_token, "list_calendar_events", whole_account);
  ASSERT_TRUE(everything["ok"].get<bool>()) << everything;
  std::vector<std::string> own;
  for (const json& e : everything["result"]["data"]["events"]) {
    EXPECT_EQ(e["account_id"], account) << e;
    if (e["calendar_id"] == calendar) own.push_back(e["title"].get<std::string>() + "@" + e["start"].get<std::string>());
  }
  EXPECT_EQ(own, occurrences(events));

  // The address book, ordered by name, and one contact in full: its card is
  // the server's.
  json contacts = call(reader_token, "list_contacts", {{"book_id", book}}, {{"account_id", account}});
  ASSERT_TRUE(contacts["ok"].get<bool>()) << contacts;
  std::vector<std::string> names;
  for (const json& c : contacts["result"]["data"]["contacts"]) {
    names.push_back(c["fn"].get<std::string>() + " <" + c["emails"][0]["value"].get<std::string>() + ">");
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Ann Lee <ann@example.org>", "王小明 <wang@example.cn>"}));

  const std::string wang = contact_id(book, "王小明");
  json full = call(reader_token, "get_contact", {{"contact_id", wang}});
  ASSERT_TRUE(full["ok"].get<bool>()) << full;
  EXPECT_EQ(full["result"]["account_id"], account);
  const json& data = full["result"]["data"];
  EXPECT_EQ(data["family_name"], "王");
  EXPECT_EQ(data["given_name"], "小明");
  testing::CurlReply card = testing::curl(mine.server, "GET", mine.book_path + "wang.vcf");
  EXPECT_EQ(card.status, 200);
  EXPECT_EQ(data["vcard"], card.body);
  EXPECT_EQ(data["etag"], card.etag);

  std::vector<std::vector<std::string>> expected_audit{
      {reader_id, account, "list_calendar_events", "", "ok", ""},
      {reader_id, account, "list_calendar_events", "", "ok", ""},
      {reader_id, account, "list_contacts", "", "ok", ""},
      {reader_id, account, "get_contact", wang, "ok", ""},
  };
  EXPECT_EQ(audit(), expected_audit);
}

TEST_F(AgentDavReads, AnotherAccountsCalendarsAndContactsStayOut) {
  const std::string secret = contact_id(other_book, "Sam Secret");
  const std::string ann = contact_id(book, "Ann Lee");
  json window{{"from_epoch", kMay2026}, {"to_epoch", kJune2026}};
  json other_calendar_args = window;
  other_calendar_args["calendar_id"] = other_calendar;
  json other_account_args = window;
  other_account_args["account_id"] = other;

  const json no_access{{"category", "local"},
                       {"message", "agent has no access to this account"},
                       {"retryable", false}};
  struct Case {
    const char* what;
    std::string token, agent_id, tool;
    json args, params;
    std::string audit_account, target;
  };
  const Case cases[] = {
      // Named through the call's own account, the other account's calendar
      // and book are still that account's.
      {"other calendar", reader_token, reader_id, "list_calendar_events", other_calendar_args,
       {{"account_id", account}}, other, ""},
      {"other account's events", reader_token, reader_id, "list_calendar_events", other_account_args, json::object(), other, ""},
      {"other book", reader_token, reader_id, "list_contacts", {{"book_id", other_book}},
       {{"account_id", account}}, other, ""},
      {"other account's contacts", reader_token, reader_id, "list_contacts", {{"account_id", other}}, json::object(), other, ""},
      {"other contact", reader_token, reader_id, "get_contact", {{"contact_id", secret}},
       {{"account_id", account}}, other, secret},
      // An agent without any grant reads nothing of the first account either.
      {"no grant, events", stranger_token, stranger_id, "list_calendar_events", window,
       {{"account_id", account}}, account, ""},
      {"no grant, contacts", stranger_token, stranger_id, "list_contacts", {{"book_id", book}},
       {{"account_id", account}}, account, ""},
      {"no grant, contact", stranger_token, stranger_id, "get_contact",
       {{"contact_id", ann}}, json::object(), account, ann},
  };
  for (const Case& c : cases) {
    size_t rows = audit().size();
    json reply = call(c.token, c.tool, c.args, c.params);
    json expected_error = no_access;
    expected_error["owner"] = c.audit_account;
    EXPECT_EQ(reply["error"], expected_error) << c.what << ": " << reply;
    std::vector<std::vector<std::string>> after = audit();
    ASSERT_EQ(after.size(), rows + 1) << c.what;
    EXPECT_EQ(after.back(), (std::vector<std::string>{c.agent_id, c.audit_account, c.tool, c.target, "denied",
                                                      "account_not_in_scope"}))
        << c.what;
  }

  // Once granted, the same reads reach the other account's server data:
  // what kept them out was the grant alone.
  client().result("agent_set_grant", json{{"agent_id", reader_id}, {"account_id", other}, {"tier", "read"}});
  json events = call(reader_token, "list_calendar_events", other_calendar_args, {{"account_id", account}});
  EXPECT_EQ(events["result"]["account_id"], other) << events;
  EXPECT_EQ(occurrences(events["result"]["data"]["events"]),
            std::vector<std::string>{"Private appointment@2026-05-05T08:00:00Z"});
  json card = call(reader_token, "get_contact", {{"contact_id", secret}});
  EXPECT_EQ(card["result"]["data"]["fn"], "Sam Secret") << card;
  // And the first account's own listing still holds none of it.
  json mine_only = call(reader_token, "list_contacts", {{"account_id", account}});
  for (const json& c : mine_only["result"]["data"]["contacts"]) EXPECT_EQ(c["account_id"], account) << c;
}

}  // namespace
}  // namespace orvane
