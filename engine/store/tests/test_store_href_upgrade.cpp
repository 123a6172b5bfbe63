// A store file written before hrefs had one spelling, opened again: the
// hrefs and paths take their normal form, a resource stored under two
// spellings (the copy the engine wrote, the one its server listed back)
// keeps one copy, and queued changes follow the copy that stays.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class HrefUpgrade : public testing::Test {
 protected:
  // Writes rows as an earlier release left them (events through the store,
  // with their full-text rows, then given their old hrefs), then reopens
  // the file.
  void write_old_rows(const std::vector<std::pair<std::string, std::string>>& events, const std::string& sql) {
    {
      Store fresh(path);
      ASSERT_EQ(fresh.store_error, "");
      std::string err;
      Account a;
      a.id = "acc-1";
      a.email = "me@example.org";
      ASSERT_TRUE(fresh.add_account(a, err)) << err;
      ASSERT_TRUE(fresh.exec(sql, err)) << err;
      for (const auto& [id, href] : events) {
        CalEvent e;
        e.id = id;
        e.calendar_id = "cal-1";
        e.account_id = "acc-1";
        e.icsuid = href.find("e1") != std::string::npos ? "e1" : "e2";
        e.href = "/placeholder/" + id;
        e.title = id;
        ASSERT_TRUE(fresh.upsert_cal_event(e));
        ASSERT_TRUE(fresh.exec("UPDATE cal_events SET href='" + href + "' WHERE id='" + id + "'", err)) << err;
      }
      ASSERT_TRUE(fresh.exec("DELETE FROM store_meta WHERE key='hrefs_normal_form'", err)) << err;
    }
    store = std::make_unique<Store>(path);
    ASSERT_EQ(store->store_error, "");
  }

  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    Statement st(store->db, sql);
    while (st.next_row()) out.push_back(st.text(0));
    return out;
  }

  TempDir dir;
  std::string path = dir.file("old.db");
  std::unique_ptr<Store> store;
};

std::string contact_row(const std::string& id, const std::string& href, int dirty) {
  return "INSERT INTO contacts(id,book_id,account_id,uid,href,fn,dirty) VALUES('" + id + "','book-1','acc-1','u-" + id +
         "','" + href + "','" + id + "'," + std::to_string(dirty) + ")";
}

std::string queued(const std::string& id, const std::string& kind, const std::string& payload,
                   const std::string& status = "pending") {
  return "INSERT INTO op_queue(id,account_id,kind,payload_json,status) VALUES('" + id + "','acc-1','" + kind + "','" +
         payload + "','" + status + "')";
}

TEST_F(HrefUpgrade, OneCopyPerResourceAndQueuedChangesFollowIt) {
  write_old_rows(
      {// Made here and listed back: two copies, none owed to the server.
       {"evt-made", "/dav/me@example.org/cal/e1@orvane.local.ics"},
       {"evt-listed", "/dav/me%40example.org/cal/e1%40orvane.local.ics"},
       // Made here, edited, the edit still queued: the edited copy stays.
       {"evt-edited", "/dav/me@example.org/cal/e2@orvane.local.ics"},
       {"evt-listed-2", "/dav/me%40example.org/cal/e2%40orvane.local.ics"}},
      "INSERT INTO calendars(id,account_id,path) VALUES('cal-1','acc-1','/dav/me@example.org/cal/');"
      "INSERT INTO address_books(id,account_id,path) VALUES('book-1','acc-1','/dav/me@example.org/book/');" +
      queued("op-cal", "cal_update",
             R"({"calendar_id":"cal-1","event_id":"evt-edited","href":"/dav/me@example.org/cal/e2@orvane.local.ics"})") +
      ";" +
      // A card edited locally in its listed copy stays, and the change
      // queued on the other copy follows it.
      contact_row("ct-made", "/dav/me@example.org/book/c1@orvane.local.vcf", 0) + ";" +
      contact_row("ct-listed", "/dav/me%40example.org/book/c1%40orvane.local.vcf", 1) + ";" +
      queued("op-card", "card_update",
             R"({"book_id":"book-1","contact_id":"ct-made","href":"/dav/me@example.org/book/c1@orvane.local.vcf"})",
             "failed") +
      ";" +
      // One spelling only: renamed, nothing dropped.
      contact_row("ct-alone", "/dav/me@example.org/book/%7Ealone.vcf", 0));

  EXPECT_EQ(column("SELECT path FROM calendars"), std::vector<std::string>{"/dav/me%40example.org/cal/"});
  EXPECT_EQ(column("SELECT path FROM address_books"), std::vector<std::string>{"/dav/me%40example.org/book/"});
  EXPECT_EQ(column("SELECT id || ' ' || href FROM cal_events ORDER BY icsuid"),
            (std::vector<std::string>{"evt-listed /dav/me%40example.org/cal/e1%40orvane.local.ics",
                                      "evt-edited /dav/me%40example.org/cal/e2%40orvane.local.ics"}));
  EXPECT_EQ(column("SELECT id || ' ' || href FROM contacts ORDER BY id"),
            (std::vector<std::string>{"ct-alone /dav/me%40example.org/book/~alone.vcf",
                                      "ct-listed /dav/me%40example.org/book/c1%40orvane.local.vcf"}));
  // The dropped events' full-text rows went with them.
  EXPECT_EQ(column("SELECT COUNT(*) FROM cal_fts_content"), std::vector<std::string>{"2"});
  EXPECT_EQ(column("SELECT json_extract(payload_json,'$.href') FROM op_queue WHERE id='op-cal'"),
            std::vector<std::string>{"/dav/me%40example.org/cal/e2%40orvane.local.ics"});
  EXPECT_EQ(column("SELECT json_extract(payload_json,'$.contact_id') || ' ' || json_extract(payload_json,'$.href') "
                   "FROM op_queue WHERE id='op-card'"),
            std::vector<std::string>{"ct-listed /dav/me%40example.org/book/c1%40orvane.local.vcf"});
  // The queued change still finds its resource.
  EXPECT_TRUE(store->queue_owes_resource("acc-1", "cal_", "calendar_id", "cal-1",
                                         "/dav/me@example.org/cal/e2@orvane.local.ics"));

  // Done once: rows written under another spelling afterwards (only an
  // older engine could) stay as they are.
  std::string err;
  ASSERT_TRUE(store->exec("UPDATE contacts SET href='/x@y.vcf' WHERE id='ct-alone'", err)) << err;
  store = std::make_unique<Store>(path);
  EXPECT_EQ(column("SELECT href FROM contacts WHERE id='ct-alone'"), std::vector<std::string>{"/x@y.vcf"});
}

}  // namespace
}  // namespace orvane
