/*
 * Checks how the store keeps the attachment rows of a message: replacing the whole list, reading
 * and updating one row, and dropping the rows with their message. Each test starts from the one
 * message that SetUp stores, writes through the store and reads back as JSON or as a row struct.
 * Row ids are made by the store, so a test first takes one from attachments_of before it can use
 * the single-row calls.
 */
#include <gtest/gtest.h>

#include "store/tests/message_fixture.h"

namespace orvane {
namespace {

class AttachmentsTest : public MessageStoreTest {
 protected:
  void SetUp() override {
    MessageStoreTest::SetUp();
    id = put(message("INBOX", 1));
  }

  // Fills in a record that differs between calls only in name, path and oversize; the content id
  // follows from the name, so "a.pdf" gives "<cid-a.pdf>".
  static AttachmentMeta meta(const std::string& name, const std::string& path, bool oversize) {
    AttachmentMeta a;
    a.filename = name;
    a.mime_type = "application/octet-stream";
    a.size = 1234;
    a.content_id = "<cid-" + name + ">";
    a.local_path = path;
    a.oversize = oversize;
    a.content = "bytes never stored";
    a.has_content = true;
    return a;
  }

  std::string id;
};

TEST_F(AttachmentsTest, ReplaceListsRowsInOrderWithStatesAndNewIds) {
  const std::vector<AttachmentMeta> list = {
      meta("big.iso", "/kept/anyway", true),
      meta("notes.txt", "", false),
      meta("photo.jpg", "/root/acc/msg/2-photo.jpg", false),
  };
  ASSERT_TRUE(store.replace_attachments(id, list));
  json first = store.attachments_of(id);
  ASSERT_TRUE(store.replace_attachments(id, list));
  json second = store.attachments_of(id);

  // Stops the test here on a wrong size, since the loop indexes both results up to 2.
  ASSERT_EQ(second.size(), 3u);
  const char* states[] = {"oversize", "metadata_only", "landed"};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& row = second[i];
    EXPECT_EQ(row["filename"], list[i].filename);
    EXPECT_EQ(row["mime_type"], "application/octet-stream");
    EXPECT_EQ(row["size_bytes"], 1234);
    EXPECT_EQ(row["local_path"], list[i].local_path);
    EXPECT_EQ(row["oversize"], list[i].oversize);
    EXPECT_EQ(row["content_id"], list[i].content_id);
    EXPECT_EQ(row["state"], states[i]);
    // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
    // "att-".
    EXPECT_EQ(row["id"].get<std::string>().rfind("att-", 0), 0u);
    EXPECT_NE(row["id"], first[i]["id"]);
  }
  // Two replacements of three rows leave 3 and not 6, so the second call removed the rows of the
  // first.
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 3);

  ASSERT_TRUE(store.replace_attachments(id, {}));
  EXPECT_EQ(store.attachments_of(id), json::array());
  EXPECT_EQ(store.attachments_of("msg-none"), json::array());
}

TEST_F(AttachmentsTest, FailedReplaceKeepsTheOldRows) {
  ASSERT_TRUE(store.replace_attachments(id, {meta("old.txt", "", false)}));
  // A row for a message that doesn't exist breaks the foreign key.
  EXPECT_FALSE(store.replace_attachments("msg-none", {meta("x", "", false)}));
  std::string err;
  // The trigger refuses one filename only, so a replacement can fail after an earlier row of the
  // same list was accepted.
  ASSERT_TRUE(
      store.exec("CREATE TRIGGER no_new BEFORE INSERT ON attachments WHEN NEW.filename='bad' "
                 "BEGIN SELECT RAISE(ABORT,'refused'); END",
                 err))
      << err;
  // "good" passes the trigger and "bad" aborts. The old row must survive and "good" must not stay,
  // so removal and inserts have to succeed or fail together.
  EXPECT_FALSE(store.replace_attachments(id, {meta("good", "", false), meta("bad", "", false)}));
  json rows = store.attachments_of(id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["filename"], "old.txt");
}

TEST_F(AttachmentsTest, SingleRowReadAndUpdates) {
  ASSERT_TRUE(store.replace_attachments(id, {meta("a.pdf", "", false)}));
  std::string att = store.attachments_of(id)[0]["id"];

  AttachmentRow row;
  ASSERT_TRUE(store.get_attachment_row(att, row));
  EXPECT_EQ(row.id, att);
  EXPECT_EQ(row.message_id, id);
  EXPECT_EQ(row.filename, "a.pdf");
  EXPECT_EQ(row.size_bytes, 1234);
  EXPECT_EQ(row.content_id, "<cid-a.pdf>");
  EXPECT_FALSE(row.oversize);

  ASSERT_TRUE(store.set_attachment_local_path(att, "/landed/a.pdf", false));
  ASSERT_TRUE(store.update_attachment_filename(att, "b.pdf"));
  ASSERT_TRUE(store.update_attachment_content_id(att, "<new>"));
  ASSERT_TRUE(store.get_attachment_row(att, row));
  EXPECT_EQ(row.local_path, "/landed/a.pdf");
  EXPECT_EQ(row.filename, "b.pdf");
  EXPECT_EQ(row.content_id, "<new>");
  // The state follows the stored path: it was set above, so the row now counts as landed.
  EXPECT_EQ(store.attachments_of(id)[0]["state"], "landed");

  // Unknown ids: the path setter can't tell, the other two can.
  EXPECT_TRUE(store.set_attachment_local_path("att-none", "/x", true));
  EXPECT_FALSE(store.update_attachment_filename("att-none", "x"));
  EXPECT_FALSE(store.update_attachment_content_id("att-none", "x"));
  // A failed read must leave the caller's struct as it was, which the preset filename shows.
  AttachmentRow untouched;
  untouched.filename = "keep";
  EXPECT_FALSE(store.get_attachment_row("att-none", untouched));
  EXPECT_EQ(untouched.filename, "keep");
}

TEST_F(AttachmentsTest, RowsGoWithTheirMessage) {
  ASSERT_TRUE(store.replace_attachments(id, {meta("a", "", false), meta("b", "", false)}));
  ASSERT_TRUE(store.delete_message_local(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
}

}  // namespace
}  // namespace orvane
