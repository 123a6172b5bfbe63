#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <string>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// A file as the release before rows carried their origin left it: its
// rows, then the column dropped and the pass not run yet.
class OriginUpgrade : public testing::Test {
 protected:
  void SetUp() override {
    Store store(path);
    ASSERT_EQ(store.store_error, "");
    std::string err;
    Account a;
    a.id = "acc-1";
    a.email = "me@example.org";
    a.sent_folder = "Sent Items";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    folder(store, "INBOX", "", 20);
    folder(store, "Sent Items", "", 5);
    folder(store, "Gesendet", "\\Sent", 5);
    folder(store, "Archive", "", 0);  // never synchronised
    folder(store, "Projects", "", 30);
    ASSERT_TRUE(store.set_folder_watermark("acc-1", "Projects", 31, 30, 9, true, false));
    ASSERT_TRUE(store.set_folder_watermark("acc-1", "INBOX", 21, 20, 9, true, false));
    // Synchronised, then declared by an import session, which set its
    // highest UID to 0; a folder a session made held nothing of the server.
    folder(store, "Old", "", 0, 77);
    folder(store, "Made", "", 0, 77);
    put(store, "server", "INBOX", 3);
    put(store, "server-last", "INBOX", 20);
    put(store, "import-eml", "INBOX", 1700000000, 1700000001);
    // Fetched by the sync killed while it read Projects: the folder's
    // highest UID is written when its sync ends.
    put(store, "fetched-when-killed", "Projects", 31);
    put(store, "import-eml-meanwhile", "Projects", 1700000500, 1700000500);
    put(store, "old-server", "Old", 9);
    put(store, "old-import-eml", "Old", 1700000200, 1700000200);
    put(store, "made-import-eml", "Made", 4);
    put(store, "bulk-derived", "INBOX", -12);
    put(store, "bulk-given", "INBOX", 5);
    put(store, "sent-copy", "Sent Items", -1700000001);
    put(store, "sent-copy-by-use", "Gesendet", -1700000002);
    put(store, "moving-into-sent", "Sent Items", -2);
    put(store, "moved", "Archive", -3);
    put(store, "archive-import", "Archive", 4);
    // Moved in the store with their server moves queued: a server copy,
    // and an import_eml message whose move an earlier release queued.
    put(store, "moving-server-copy", "Archive", -4);
    put(store, "moving-import", "Archive", -5, 1700000100);
    // Moved from above the UIDs the folder rows know of: a copy the killed
    // sync fetched, an import_eml message by its UID's time, and a row
    // under a UID of the caller's (or a copy a sync killed before the
    // engine's last start fetched).
    put(store, "moving-from-killed-sync", "Archive", -6);
    put(store, "moving-import-from-killed-sync", "Archive", -7, 1700000600);
    put(store, "moving-from-above-inbox", "Archive", -8);
    ASSERT_TRUE(store.add_import_item("imp-1", "message", "bulk-derived"));
    ASSERT_TRUE(store.add_import_item("imp-1", "message", "bulk-given"));
    ImportSession session;
    session.id = "imp-2";
    session.account_id = "acc-1";
    ASSERT_TRUE(store.create_import_session(session));
    for (const char* path : {"Old", "Made"})
      ASSERT_TRUE(store.add_import_item("imp-2", "folder_declared", path));
    ASSERT_TRUE(store.add_import_item("imp-2", "folder_created", "Made"));
    store.sync_state_save_inflight(
        "acc-1", R"({"op_id":"op-1","progress":{"folder":"Projects","folder_started_at":1}})");
    const std::pair<const char*, const char*> moves[] = {
        {"moving-into-sent", R"("src_folder":"INBOX","uid":-7,"dest_folder":"Sent Items")"},
        {"moving-server-copy", R"("src_folder":"INBOX","uid":4,"dest_folder":"Archive")"},
        {"moving-import", R"("src_folder":"INBOX","uid":1700000100,"dest_folder":"Archive")"},
        {"moving-from-killed-sync", R"("src_folder":"Projects","uid":32,"dest_folder":"Archive")"},
        {"moving-import-from-killed-sync",
         R"("src_folder":"Projects","uid":1700000600,"dest_folder":"Archive")"},
        {"moving-from-above-inbox", R"("src_folder":"INBOX","uid":25,"dest_folder":"Archive")"},
    };
    for (const auto& [id, where] : moves) {
      QueueItem move;
      move.id = std::string("op-") + id;
      move.account_id = "acc-1";
      move.kind = "move";
      move.payload_json = std::string(R"({"message_id":")") + id + "\"," + where + "}";
      ASSERT_TRUE(store.enqueue(move));
    }
    ASSERT_TRUE(store.exec(
        "ALTER TABLE messages DROP COLUMN origin; DELETE FROM store_meta WHERE "
        "key='message_origins_marked'",
        err))
        << err;
  }

  void folder(Store& store, const std::string& path, const std::string& use, int64_t highest,
              int64_t uidvalidity = 0) {
    Folder f;
    f.account_id = "acc-1";
    f.path = path;
    f.special_use = use;
    f.uidvalidity = highest > 0 ? 77 : uidvalidity;
    f.highest_uid = highest;
    ASSERT_TRUE(store.upsert_folder(f));
  }

  // landed_at 0 stores the current time.
  void put(Store& store, const std::string& id, const std::string& path, int64_t uid,
           int64_t landed_at = 0) {
    Message m;
    m.id = id;
    m.account_id = "acc-1";
    m.folder_path = path;
    m.uid = uid;
    m.landed_at = landed_at;
    m.subject = id;
    ASSERT_TRUE(store.upsert_message(m));
  }

  // What each row is marked, where the file holds its landing times.
  static std::map<std::string, std::string> marked() {
    return {
        {"server", "server"},
        {"server-last", "server"},
        {"import-eml", "import"},
        {"fetched-when-killed", "undecided"},
        {"import-eml-meanwhile", "import"},
        {"old-server", "undecided"},
        {"old-import-eml", "import"},
        {"made-import-eml", "import"},
        {"moving-server-copy", "moved"},
        {"moving-import", "import"},
        {"moving-from-killed-sync", "undecided"},
        {"moving-import-from-killed-sync", "import"},
        {"moving-from-above-inbox", "undecided"},
        {"bulk-derived", "import"},
        {"bulk-given", "undecided"},
        {"sent-copy", "sent"},
        {"sent-copy-by-use", "sent"},
        {"moving-into-sent", "moved"},
        {"moved", "moved"},
        {"archive-import", "undecided"},
    };
  }

  std::map<std::string, std::string> origins(Store& store) {
    std::map<std::string, std::string> out;
    Statement st(store.db, "SELECT id, origin FROM messages");
    while (st.next_row()) out[st.text(0)] = st.text(1);
    return out;
  }

  TempDir dir;
  const std::string path = dir.file("messages.db");
};

// What the file tells is marked; a row under a UID the folder's row does
// not know the server gave (fetched by a sync killed before the folder's
// end, or imported under a UID of the caller's), and one an import session
// stored under a UID of its own (which an earlier sync may have taken for
// the server's copy), stay undecided until the server is asked: the next
// sync of their folder compares it in full.
TEST_F(OriginUpgrade, EachStoredRowIsMarkedAsWellAsTheStoreCanTellOnce) {
  Store store(path);
  ASSERT_EQ(store.store_error, "");
  EXPECT_EQ(store.upgrade_pending(), "");
  EXPECT_EQ(origins(store), marked());
  Message read;
  ASSERT_TRUE(store.get_message("bulk-given", read));
  EXPECT_EQ(read.origin, MessageOrigin::undecided);
  Folder f;
  ASSERT_TRUE(store.get_folder("acc-1", "Projects", f));
  EXPECT_FALSE(f.wm_valid);
  ASSERT_TRUE(store.get_folder("acc-1", "INBOX", f));
  EXPECT_FALSE(f.wm_valid);

  // Marked once: what rows are from then on is said when they are made.
  std::string err;
  ASSERT_TRUE(store.exec("UPDATE messages SET origin='server' WHERE id='moved'", err)) << err;
  Store again(path);
  EXPECT_EQ(origins(again)["moved"], "server");
}

// A file older than the landing times: the column comes with 0 for every
// row, which tells no row's time. A row above the UIDs its folder's row
// knows of, or moved from such a UID, is then never taken for an import
// by its UID (a server copy a sync fetched under it would be shown twice
// for good, and its changes would never reach the server): the server is
// asked. What the file tells otherwise is marked as before.
TEST_F(OriginUpgrade, WithoutLandingTimesWhatOnlyTheTimeToldIsAskedOfTheServer) {
  sqlite3* file = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &file), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(file, "ALTER TABLE messages DROP COLUMN landed_at", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(file);
  std::map<std::string, std::string> expected = marked();
  for (const char* id : {"import-eml", "import-eml-meanwhile", "old-import-eml", "moving-import",
                         "moving-import-from-killed-sync"})
    expected[id] = "undecided";
  Store store(path);
  EXPECT_EQ(store.upgrade_pending(), "");
  EXPECT_EQ(origins(store), expected);
}

// The marking cannot finish (the disk full part-way, here a trigger that
// fails it): the file keeps every row as it was, and the store says the
// upgrade is pending and what to do. Meanwhile every row it has not marked
// reads as undecided, whatever the column's default says; what the server
// tells of a row is kept, also by the marking. A later try marks the rest
// once the cause is gone.
TEST_F(OriginUpgrade, AMarkingThatCannotFinishChangesNothingAndIsTriedAgain) {
  {
    Store store(path);  // the column added, then the marking failed
    std::string err;
    ASSERT_TRUE(store.exec(
        "UPDATE messages SET origin='server'; DELETE FROM store_meta WHERE "
        "key='message_origins_marked'; CREATE TRIGGER fail_marking BEFORE UPDATE OF origin ON "
        "messages WHEN NEW.id='moved' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
        err))
        << err;
  }
  Store store(path);
  EXPECT_EQ(store.upgrade_pending(),
            "what each stored message is could not be marked: database or disk is full; free "
            "disk space: the next sync tries again");
  EXPECT_FALSE(store.finish_upgrade());
  for (const auto& [id, origin] : origins(store)) {
    EXPECT_EQ(origin, "server") << id;
    Message read;
    ASSERT_TRUE(store.get_message(id, read)) << id;
    EXPECT_EQ(read.origin, MessageOrigin::undecided) << id;
  }
  for (const Message& head : store.list_message_heads("acc-1", "INBOX", 0, 100))
    EXPECT_EQ(head.origin, MessageOrigin::undecided) << head.id;
  EXPECT_TRUE(store.may_hold_local_only_mail());
  // The server lacks the message under the UID of the row it was asked
  // about: an import, which the marking does not take for a server copy.
  EXPECT_TRUE(store.decide_origin("server", MessageOrigin::import));
  EXPECT_FALSE(store.decide_origin("server", MessageOrigin::server));

  std::string err;
  ASSERT_TRUE(store.exec("DROP TRIGGER fail_marking", err)) << err;
  EXPECT_FALSE(store.finish_upgrade(/*retry_marking=*/false));  // it waits for a sync
  EXPECT_TRUE(store.finish_upgrade());
  EXPECT_EQ(store.upgrade_pending(), "");
  std::map<std::string, std::string> expected = marked();
  expected["server"] = "import";
  EXPECT_EQ(origins(store), expected);
  Message read;
  ASSERT_TRUE(store.get_message("server-last", read));
  EXPECT_EQ(read.origin, MessageOrigin::server);
}

// Another process holds the file's write lock when it is opened: the
// schema waits, and status says why and what to do. Once the lock goes,
// the rows are marked right after the schema is made, without waiting for
// a sync.
TEST_F(OriginUpgrade, RowsAreMarkedAsSoonAsALockThatHeldTheSchemaGoes) {
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  Store store(path);
  EXPECT_EQ(store.upgrade_pending(),
            "another process holds the file's write lock: database is locked; close the other "
            "program that has the file open: the upgrade is made once it lets go");
  EXPECT_FALSE(store.finish_upgrade(/*retry_marking=*/false));
  ASSERT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(store.finish_upgrade(/*retry_marking=*/false));
  EXPECT_EQ(store.upgrade_pending(), "");
  EXPECT_EQ(origins(store), marked());
}

}  // namespace
}  // namespace orvane
