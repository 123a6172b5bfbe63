// search through the engine program's socket over mail synced from
// Dovecot: Chinese text, filters given as client text, the cursor across
// equal dates, the attachment filter, and HTML-only mail healed before the
// search that finds it.

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "commands/tests/account_daemon.h"
#include "commands/tests/mail_daemon.h"

namespace orvane {
namespace {

constexpr const char* kSameDate = "Wed, 05 Mar 2025 10:00:00 +0000";

class SearchCommand : public MailDaemonTest {
 protected:
  void SetUp() override {
    MailDaemonTest::SetUp();
    mailbox->append("INBOX", dated_message("meeting", kSameDate,
                                           "\xE8\xAF\xB7\xE6\x9F\xA5\xE7\x9C\x8B\xE4\xBC\x9A\xE8\xAE\xAE"
                                           "\xE7\xBA\xAA\xE8\xA6\x81\r\n",  // 请查看会议纪要
                                           "Content-Type: text/plain; charset=utf-8\r\n"));
    for (int i = 1; i <= 5; ++i) {
      mailbox->append("INBOX", dated_message("report" + std::to_string(i), kSameDate, "weekly report\r\n"));
    }
    mailbox->append("INBOX",
                    "From: \"50% off\" <deals_x@shop.example>\r\nTo: bob@example.org\r\nSubject: deal\r\n"
                    "Date: " + std::string(kSameDate) + "\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                    "see the coupon\r\n--b\r\nContent-Type: application/pdf; name=\"c.pdf\"\r\n"
                    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQK\r\n--b--\r\n");
    for (int i = 1; i <= 2; ++i) {
      mailbox->append("Archive", dated_message("html" + std::to_string(i), kSameDate,
                                               "<p>pineapple notes</p>\r\n", "Content-Type: text/html\r\n"));
    }
    start();
    sync();
  }

  json search(json a) { return client->result("search", args(std::move(a))); }

  static std::set<std::string> subjects(const json& result) {
    std::set<std::string> out;
    for (const json& m : result["messages"]) out.insert(m["subject"]);
    return out;
  }
};

TEST_F(SearchCommand, FiltersAndQueries) {
  struct Case {
    const char* what;
    json a;
    std::set<std::string> want;
  };
  const std::vector<Case> cases = {
      {"Chinese words", {{"query", "会议纪要"}}, {"meeting"}},
      {"one Chinese character", {{"query", "纪"}}, {"meeting"}},
      {"a query of blanks lists the account", {{"query", " \t "}, {"folder", "INBOX"}},
       {"meeting", "report1", "report2", "report3", "report4", "report5", "deal"}},
      {"% in from is the character", {{"from", "50%"}}, {"deal"}},
      {"% alone matches no sender without it", {{"from", "%"}, {"to", "bob"}}, {"deal"}},
      {"_ is the character, not any byte", {{"from", "p_e"}}, {}},
      {"with attachments", {{"has_attachments", true}}, {"deal"}},
      {"after and before keep their own date", {{"query", "coupon"}, {"after", 1741168800}, {"before", 1741168800}},
       {"deal"}},
  };
  for (const Case& c : cases) {
    json r = search(c.a);
    EXPECT_EQ(subjects(r), c.want) << c.what;
    EXPECT_EQ(r["count"], c.want.size()) << c.what;
    EXPECT_EQ(r["total"], c.want.size()) << c.what;
  }
  // false keeps messages without attachments; a flag that is no boolean
  // is refused, not read as false.
  EXPECT_EQ(search({{"has_attachments", false}, {"folder", "INBOX"}})["total"], 6);
  EXPECT_EQ(client->call("search", json{{"has_attachments", "yes"}})["error"]["message"],
            "has_attachments must be a boolean");
  EXPECT_EQ(client->result("search", json{{"query", "report"}}),
            (json{{"messages", json::array()}, {"count", 0}, {"total", 0}}));
}

TEST_F(SearchCommand, CursorPagesAcrossEqualDatesAndTheLimitHoldsTheTotal) {
  std::vector<std::string> seen;
  json cursor = {{"query", "report"}, {"limit", 2}};
  for (;;) {
    json r = search(cursor);
    EXPECT_EQ(r["total"], 5);
    for (const json& m : r["messages"]) seen.push_back(m["id"]);
    if (r["count"] < 2) break;
    cursor["before_id"] = r["messages"].back()["id"];
    cursor["before_epoch"] = r["messages"].back()["date_epoch"];
  }
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 5u);

  json none = search({{"query", "report"}, {"limit", 0}});
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(none["total"], 5);
  EXPECT_EQ(search({{"query", "report"}, {"limit", -1}})["count"], 5);
}

TEST_F(SearchCommand, HtmlOnlyMailIsHealedBeforeTheSearchThatFindsIt) {
  // As a store written before bodies were derived at sync would hold them.
  sql("UPDATE messages SET body_text='' WHERE subject LIKE 'html%'");
  sql("DELETE FROM msg_fts WHERE rowid IN (SELECT rowid FROM messages WHERE subject LIKE 'html%')");
  sql("INSERT INTO msg_fts(rowid, message_id, subject, from_addr, to_addrs, body_text) "
      "SELECT rowid, id, subject, from_addr, to_addrs, '' FROM messages WHERE subject LIKE 'html%'");
  EXPECT_EQ(subjects(search({{"query", "pineapple"}})), (std::set<std::string>{"html1", "html2"}));
  EXPECT_EQ(sql_text("SELECT COUNT(*) FROM messages WHERE body_text='pineapple notes'"), "2");
}

// A search that runs for seconds holds no other client up: a status asked
// on another connection while it runs is answered at once, and the search
// then answers too. What makes it long is a recipient filter that nearly
// matches at every byte of a long To header (a comparison that costs the
// product of the two lengths). The status is asked a moment after the
// search, which would otherwise reach the store first; the other bounds
// only turn a hang into a failure.
TEST(SearchBesideOtherClients, AnotherClientIsAnsweredWhileALongSearchRuns) {
  AccountDaemon e([](Store& store) {
    std::string err;
    Account a;
    a.id = "acc-long";
    a.email = "me@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    Message m;
    m.id = "msg-long";
    m.account_id = a.id;
    m.folder_path = "INBOX";
    m.uid = 1;
    m.subject = "long";
    m.to = std::string(80u << 10, 'a');
    m.date_iso = kSameDate;
    ASSERT_TRUE(store.upsert_message(m));
  });
  ASSERT_TRUE(e.started());
  EngineClient searcher(e.daemon());
  EngineClient other(e.daemon());

  ASSERT_TRUE(searcher.ipc().send_json(
      json{{"id", "s"},
           {"cmd", "search"},
           {"args", {{"account_id", "acc-long"}, {"to", std::string(24999, 'a') + "b"}}}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  json status = other.call("status", json::object(), 60000);
  EXPECT_EQ(status.value("ok", false), true) << status;
  std::optional<std::string> early = searcher.ipc().read_line(0);
  EXPECT_FALSE(early) << "the search was answered before the status";
  json found = early ? json::parse(*early) : searcher.ipc().read_json(120000);
  EXPECT_EQ(found, Engine::ok("s", json{{"messages", json::array()}, {"count", 0}, {"total", 0}}));
}

}  // namespace
}  // namespace orvane
