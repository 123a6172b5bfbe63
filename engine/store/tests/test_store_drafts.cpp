/*
 * Checks how a Store saves, lists, fetches and deletes drafts, and how draft_json renders a stored
 * row. Each test gets its own database file in a temporary directory, fills it through save_draft
 * with rows built by draft(), and reads them back with list_drafts or get_draft. The last test
 * changes the row with raw SQL between saving and reading, to put in text that is not valid JSON.
 */
#include <gtest/gtest.h>

#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

Draft draft(const std::string& id, const std::string& account_id, int64_t updated_at) {
  Draft d;
  d.id = id;
  d.account_id = account_id;
  d.to_json = "[\"a@example.org\"]";
  d.subject = "subject of " + id;
  d.updated_at = updated_at;
  return d;
}

std::vector<std::string> ids_of(const std::vector<Draft>& drafts) {
  std::vector<std::string> out;
  for (const Draft& d : drafts) out.push_back(d.id);
  return out;
}

class DraftsTest : public testing::Test {
 protected:
  // Must stay above store: members are built in this order, and store's path comes from dir. On
  // the way out the store is destroyed first.
  TempDir dir;
  Store store{dir.file("drafts.db")};
};

TEST_F(DraftsTest, SavingAgainReplacesTheDraftAndZeroTimeMeansNow) {
  ASSERT_TRUE(store.save_draft(draft("dft-1", "acc-1", 100)));
  // The id is the same but the account differs, so the replacement has to cover account_id too. An
  // updated_at of 0 makes save_draft stamp the current time.
  Draft second = draft("dft-1", "acc-2", 0);
  second.cc_json = "[\"c@example.org\"]";
  second.bcc_json = "[\"b@example.org\"]";
  second.body_html = "<p>hi</p>";
  second.body_text = "hi";
  second.attachment_ids_json = "[\"att-1\"]";
  second.extra_json = "{\"k\":1}";
  // Read before and after the save, so the check on the stamp still holds if the clock ticks over
  // in between.
  int64_t before = now_epoch();
  ASSERT_TRUE(store.save_draft(second));

  // An empty account id lists the drafts of every account.
  std::vector<Draft> all = store.list_drafts("");
  ASSERT_EQ(all.size(), 1u);
  const Draft& d = all[0];
  EXPECT_EQ(d.account_id, "acc-2");
  EXPECT_EQ(d.cc_json, second.cc_json);
  EXPECT_EQ(d.bcc_json, second.bcc_json);
  EXPECT_EQ(d.body_html, "<p>hi</p>");
  EXPECT_EQ(d.body_text, "hi");
  EXPECT_EQ(d.attachment_ids_json, "[\"att-1\"]");
  EXPECT_EQ(d.extra_json, "{\"k\":1}");
  EXPECT_GE(d.updated_at, before);
  EXPECT_LE(d.updated_at, now_epoch());
}

TEST_F(DraftsTest, ListsNewestFirstByAccountAndFindsDraftsOfAnyAccount) {
  ASSERT_TRUE(store.save_draft(draft("dft-old", "acc-1", 100)));
  ASSERT_TRUE(store.save_draft(draft("dft-new", "acc-1", 300)));
  ASSERT_TRUE(store.save_draft(draft("dft-other", "acc-2", 200)));

  EXPECT_EQ(ids_of(store.list_drafts("acc-1")), (std::vector<std::string>{"dft-new", "dft-old"}));
  EXPECT_EQ(ids_of(store.list_drafts("")),
            (std::vector<std::string>{"dft-new", "dft-other", "dft-old"}));

  Draft out;
  ASSERT_TRUE(store.get_draft("dft-other", out));
  EXPECT_EQ(out.account_id, "acc-2");
  EXPECT_EQ(out.subject, "subject of dft-other");
  // Marks the result of the earlier lookup, so a failed get_draft that wrote to out would show.
  out.subject = "untouched";
  EXPECT_FALSE(store.get_draft("dft-missing", out));
  EXPECT_EQ(out.subject, "untouched");
}

TEST_F(DraftsTest, DeleteReportsWhetherADraftWent) {
  ASSERT_TRUE(store.save_draft(draft("dft-1", "acc-1", 100)));
  EXPECT_FALSE(store.delete_draft("dft-missing"));
  EXPECT_TRUE(store.delete_draft("dft-1"));
  EXPECT_TRUE(store.list_drafts("").empty());
}

TEST_F(DraftsTest, DamagedStoredTextsStillGiveAValidView) {
  ASSERT_TRUE(store.save_draft(draft("dft-1", "acc-1", 100)));
  std::string err;
  // Leaves to_json an unclosed array, cc_json NULL and extra_json an unclosed object. The view
  // turns the first two into empty arrays and leaves extra out.
  ASSERT_TRUE(
      store.exec("UPDATE drafts SET to_json='[\"a@x\"', cc_json=NULL, extra_json='{' "
                 "WHERE id='dft-1'",
                 err))
      << err;
  Draft d;
  ASSERT_TRUE(store.get_draft("dft-1", d));
  json view = draft_json(d);
  EXPECT_EQ(view["to"], json::array());
  EXPECT_EQ(view["cc"], json::array());
  EXPECT_FALSE(view.contains("extra"));
  EXPECT_NO_THROW(view.dump());
}

}  // namespace
}  // namespace orvane
