/*
 * Checks the full-text rows of messages and calendar events: fts_refresh_rows rewrites the rows of
 * given messages, and backfill_fts_seg_chunk converts old rows chunk by chunk. The put_old helpers
 * leave rows in the unsegmented form, where a Chinese word inside a longer run cannot be found, so
 * hits() and event_hits() tell how many rows have been converted. The backfill returns the number
 * of rows it did, takes messages before events, and keeps its position in the database so that
 * another Store can carry on. It returns 0 when nothing is left, but also when a chunk fails.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class FtsRebuildTest : public MessageStoreTest {
 protected:
  // Gives -1 when the query yields no row, which keeps a failed search apart from one with no
  // matches.
  int64_t hits(const std::string& match) {
    Statement st(store.db, "SELECT COUNT(*) FROM msg_fts WHERE msg_fts MATCH ?");
    st.bind_all(match);
    return st.next_row() ? st.int64(0) : -1;
  }
  int64_t event_hits(const std::string& match) {
    Statement st(store.db, "SELECT COUNT(*) FROM cal_fts WHERE cal_fts MATCH ?");
    st.bind_all(match);
    return st.next_row() ? st.int64(0) : -1;
  }
  void exec(const std::string& sql) {
    std::string err;
    ASSERT_TRUE(store.exec(sql, err)) << err << "\n" << sql;
  }

  // n messages as an earlier engine left them: each full-text row holds its
  // texts as they stand, so "abc中文def" is one token and 中文 finds nothing.
  void put_old_messages(int n) {
    // The recursive query counts i from 1 to n and uses it for the id, UID and body, so n = 3
    // gives msg-00001 to msg-00003. The subject is the same throughout, so the hits for 中文 equal
    // the number of converted rows.
    exec(
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" +
        std::to_string(n) +
        ") INSERT INTO messages(id,account_id,folder_path,uid,subject,body_text,date_iso) "
        "SELECT printf('msg-%05d',i),'acc-1','INBOX',i,'abc中文def','body '||i,"
        "'2024-01-01T00:00:00Z' FROM k");
    exec(
        "INSERT INTO msg_fts(rowid,message_id,subject,from_addr,to_addrs,body_text) "
        "SELECT rowid,id,subject,'','',body_text FROM messages");
  }

  // n events whose full-text rows hold their titles unsegmented.
  void put_old_events(int n) {
    CalendarInfo c;
    c.account_id = "acc-1";
    c.path = "/cal";
    ASSERT_TRUE(store.upsert_calendar(c));
    // Read back for the id the calendar is stored under, which the events need.
    ASSERT_TRUE(store.get_calendar_by_path("acc-1", "/cal", c));
    for (int i = 0; i < n; ++i) {
      CalEvent e;
      e.calendar_id = c.id;
      e.account_id = "acc-1";
      e.icsuid = "uid-" + std::to_string(i);
      e.title = "會議室";
      ASSERT_TRUE(store.upsert_cal_event(e));
    }
    // upsert_cal_event has already written proper index rows, so they are overwritten here. The x
    // on each side exists only in the index, not in the stored titles.
    exec("UPDATE cal_fts SET title='x會議室x'");
  }
};

TEST_F(FtsRebuildTest, RefreshRewritesRowsFromTheStoredMessages) {
  std::string a = put(message("INBOX", 1));
  std::string b = put(message("INBOX", 2));
  // A row changed behind the index's back; a message gone, with its row.
  exec("UPDATE messages SET subject='fresh 東京' WHERE id='" + a + "'");
  ASSERT_TRUE(store.delete_message_local(b));
  ASSERT_EQ(hits("fresh"), 0);

  // The list holds a twice, the deleted b and an unknown id. The call still succeeds, and a ends
  // up with a single row.
  EXPECT_TRUE(store.fts_refresh_rows({a, b, a, "msg-unknown"}));
  EXPECT_EQ(hits("fresh"), 1);
  EXPECT_EQ(hits("東京"), 1);
  EXPECT_EQ(hits("subject"), 0);  // a's old subject
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 1);  // none for b

  EXPECT_TRUE(store.fts_refresh_rows({}));
}

TEST_F(FtsRebuildTest, AFailedRefreshKeepsTheOldRows) {
  std::string id = put(message("INBOX", 1));
  exec("UPDATE messages SET subject='fresh' WHERE id='" + id + "'");
  // The old row is deleted, then writing the new one fails.
  exec("CREATE TEMP TRIGGER no_fts BEFORE INSERT ON msg_fts_content BEGIN "
       "SELECT RAISE(ABORT,'refused'); END");
  EXPECT_FALSE(store.fts_refresh_rows({id}));
  // The old subject is still found, so the delete was undone together with the failed insert.
  EXPECT_EQ(hits("subject"), 1);
}

TEST_F(FtsRebuildTest, BackfillWorksInChunksMessagesFirstAndResumesAfterARestart) {
  put_old_messages(2500);
  put_old_events(10);
  ASSERT_EQ(hits("中文"), 0);
  ASSERT_EQ(event_hits("會議"), 0);

  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 1000);
  EXPECT_EQ(hits("中文"), 1000);
  {
    // Another engine run picks up where this one stopped.
    Store reopened(dir.file("messages.db"));
    // This Store shares only the file with the first one, so the position it resumes from comes
    // out of the database.
    EXPECT_EQ(reopened.backfill_fts_seg_chunk(1000), 1000);
  }
  // Only 500 messages remain. The chunk is not topped up with events, whose 10 rows take a call of
  // their own.
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 500);
  EXPECT_EQ(hits("中文"), 2500);
  EXPECT_EQ(hits("abc"), 2500);
  EXPECT_EQ(event_hits("會議"), 0);
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 10);
  EXPECT_EQ(event_hits("會議"), 10);
  // The x was only in the old index text, so finding none shows that the rows were rebuilt from
  // the stored events.
  EXPECT_EQ(event_hits("x"), 0);
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 0);
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 2500);
  EXPECT_EQ(count("SELECT COUNT(*) FROM cal_fts"), 10);
}

TEST_F(FtsRebuildTest, BackfillRunsAgainOnADatabaseFinishedUnderTheOldMarkers) {
  put_old_messages(3);
  // If these done marks still counted, the call below would return 0 and leave the three rows
  // unsegmented.
  exec("INSERT INTO store_meta(key,value) VALUES('fts_seg_v1','done'),('fts_seg_msg','done'),"
       "('fts_seg_cursor','999'),('fts_seg_cal_cursor','999')");
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 3);
  EXPECT_EQ(hits("中文"), 3);
}

TEST_F(FtsRebuildTest, AFailedChunkRollsBackAndKeepsItsCursor) {
  put_old_messages(30);
  // Refuses inserts into store_meta, so the chunk cannot record its position and must fail as a
  // whole.
  exec("CREATE TEMP TRIGGER no_cursor BEFORE INSERT ON store_meta BEGIN "
       "SELECT RAISE(ABORT,'refused'); END");
  EXPECT_EQ(store.backfill_fts_seg_chunk(20), 0);
  // Nothing half-done: every old row is still there, none rewritten.
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 30);
  EXPECT_EQ(hits("abc中文def"), 30);
  EXPECT_EQ(count("SELECT COUNT(*) FROM store_meta WHERE key GLOB 'fts_seg*'"), 0);

  exec("DROP TRIGGER no_cursor");
  // Starts from the first row again: 20 and then 10 make up all 30.
  EXPECT_EQ(store.backfill_fts_seg_chunk(20), 20);
  EXPECT_EQ(store.backfill_fts_seg_chunk(20), 10);
  EXPECT_EQ(hits("中文"), 30);
}

TEST_F(FtsRebuildTest, BackfillJoinsAnOpenTransaction) {
  put_old_messages(5);
  // The chunk has to work inside the caller's transaction, as SQLite does not nest BEGIN. The
  // rollback takes back the converted rows and the recorded progress alike, so the next call does
  // the same 5 again.
  ASSERT_TRUE(store.begin_transaction());
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 5);
  ASSERT_TRUE(store.rollback_transaction());
  EXPECT_EQ(hits("中文"), 0);
  EXPECT_EQ(store.backfill_fts_seg_chunk(1000), 5);
  EXPECT_EQ(hits("中文"), 5);
}

}  // namespace
}  // namespace orvane
