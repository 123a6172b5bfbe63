#include <gtest/gtest.h>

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
    put(store, "server", "INBOX", 3);
    put(store, "server-last", "INBOX", 20);
    put(store, "import-eml", "INBOX", 1700000000);
    put(store, "bulk-derived", "INBOX", -12);
    put(store, "bulk-given", "INBOX", 5);
    put(store, "sent-copy", "Sent Items", -1700000001);
    put(store, "sent-copy-by-use", "Gesendet", -1700000002);
    put(store, "moving-into-sent", "Sent Items", -2);
    put(store, "moved", "Archive", -3);
    put(store, "archive-import", "Archive", 4);
    ASSERT_TRUE(store.add_import_item("imp-1", "message", "bulk-derived"));
    ASSERT_TRUE(store.add_import_item("imp-1", "message", "bulk-given"));
    QueueItem move;
    move.id = "op-move";
    move.account_id = "acc-1";
    move.kind = "move";
    move.payload_json = R"({"message_id":"moving-into-sent","dest_folder":"Sent Items"})";
    ASSERT_TRUE(store.enqueue(move));
    ASSERT_TRUE(store.exec(
        "ALTER TABLE messages DROP COLUMN origin; DELETE FROM store_meta WHERE "
        "key='message_origins_marked'",
        err))
        << err;
  }

  void folder(Store& store, const std::string& path, const std::string& use, int64_t highest) {
    Folder f;
    f.account_id = "acc-1";
    f.path = path;
    f.special_use = use;
    f.uidvalidity = highest > 0 ? 77 : 0;
    f.highest_uid = highest;
    ASSERT_TRUE(store.upsert_folder(f));
  }

  void put(Store& store, const std::string& id, const std::string& path, int64_t uid) {
    Message m;
    m.id = id;
    m.account_id = "acc-1";
    m.folder_path = path;
    m.uid = uid;
    m.subject = id;
    ASSERT_TRUE(store.upsert_message(m));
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

TEST_F(OriginUpgrade, EachStoredRowIsMarkedAsWellAsTheStoreCanTellOnce) {
  Store store(path);
  ASSERT_EQ(store.store_error, "");
  EXPECT_EQ(origins(store), (std::map<std::string, std::string>{
                                {"server", "server"},
                                {"server-last", "server"},
                                {"import-eml", "import"},
                                {"bulk-derived", "import"},
                                {"bulk-given", "import"},
                                {"sent-copy", "sent"},
                                {"sent-copy-by-use", "sent"},
                                {"moving-into-sent", "moved"},
                                {"moved", "moved"},
                                {"archive-import", "import"},
                            }));
  Message read;
  ASSERT_TRUE(store.get_message("bulk-given", read));
  EXPECT_EQ(read.origin, MessageOrigin::import);

  // Marked once: what rows are from then on is said when they are made.
  std::string err;
  ASSERT_TRUE(store.exec("UPDATE messages SET origin='server' WHERE id='moved'", err)) << err;
  Store again(path);
  EXPECT_EQ(origins(again)["moved"], "server");
}

}  // namespace
}  // namespace orvane
