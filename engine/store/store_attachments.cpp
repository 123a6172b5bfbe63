// Attachment rows of stored messages: metadata and the path of the landed
// file, never the bytes.

#include "store/base/ids.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

// Appends one row under an id made here by make_row_id. It is a plain insert, so a second call for
// the same file does not update the earlier row; replace_attachments clears the old rows first and
// then calls this once per attachment.
bool Store::add_attachment_full(const std::string& message_id, const std::string& filename,
                                const std::string& mime_type, int64_t size_bytes,
                                const std::string& local_path, bool oversize,
                                const std::string& content_id) {
  std::lock_guard lock(mu);
  Statement st(statements_,
               "INSERT INTO "
               "attachments(id,message_id,filename,mime_type,size_bytes,local_path,oversize,"
               "content_id) VALUES(?,?,?,?,?,?,?,?)");
  st.bind_all(make_row_id("att"), message_id, filename, mime_type, size_bytes, local_path, oversize,
              content_id);
  return st.run();
}

// Swaps the message's whole attachment set by deleting its rows and inserting the given list in
// order. An empty list just clears the message. The new rows get new ids, so an id read before the
// call no longer finds its row in get_attachment_row.
bool Store::replace_attachments(const std::string& message_id,
                                const std::vector<AttachmentMeta>& attachments) {
  std::lock_guard lock(mu);
  // All or nothing: a failure part-way keeps the message's old rows rather
  // than leaving it with only some of its attachments.
  Savepoint sp = message_savepoint();
  if (!sp.ok()) return false;
  Statement del(statements_, "DELETE FROM attachments WHERE message_id=?");
  del.bind_all(message_id);
  if (!del.run()) return false;
  for (const AttachmentMeta& a : attachments) {
    // add_attachment_full locks mu again while this method holds it, so this call relies on mu
    // being recursive.
    if (!add_attachment_full(message_id, a.filename, a.mime_type, a.size, a.local_path, a.oversize,
                             a.content_id)) {
      return false;
    }
  }
  // The early returns above skip this release, which is what makes the delete and inserts
  // permanent as one step.
  return sp.release();
}

// Ordering by rowid gives the rows in the order they were inserted. The state value is not a
// column: attachment_state works it out from oversize and local_path on each read, so it follows
// set_attachment_local_path without a second write.
json Store::attachments_of(const std::string& message_id) {
  std::lock_guard lock(mu);
  json out = json::array();
  Statement st(db,
               "SELECT id,filename,mime_type,size_bytes,local_path,oversize,content_id FROM "
               "attachments WHERE message_id=? ORDER BY rowid");
  st.bind_all(message_id);
  while (st.next_row()) {
    std::string local_path = st.text(4);
    bool oversize = st.flag(5);
    out.push_back(json{
        {"id", st.text(0)},
        {"filename", st.text(1)},
        {"mime_type", st.text(2)},
        {"size_bytes", st.int64(3)},
        {"local_path", local_path},
        {"oversize", oversize},
        {"content_id", st.text(6)},
        {"state", attachment_state(oversize, local_path)},
    });
  }
  // An error part-way through reading drops the rows collected so far, so the caller gets an empty
  // array rather than a partial list. A message without attachments gives the same empty array.
  if (st.failed()) out = json::array();
  return out;
}

bool Store::get_attachment_row(const std::string& id, AttachmentRow& out) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT id,message_id,filename,mime_type,size_bytes,local_path,oversize,content_id "
               "FROM attachments WHERE id=?");
  st.bind_all(id);
  // When the id is unknown, out is left exactly as the caller passed it.
  if (!st.next_row()) return false;
  out.id = st.text(0);
  out.message_id = st.text(1);
  out.filename = st.text(2);
  out.mime_type = st.text(3);
  out.size_bytes = st.int64(4);
  out.local_path = st.text(5);
  out.oversize = st.flag(6);
  out.content_id = st.text(7);
  return true;
}

// Writes the path and the oversize flag in one statement, because attachment_state reads the two
// together. The result tells whether the statement ran, not whether a row had this id.
bool Store::set_attachment_local_path(const std::string& id, const std::string& local_path,
                                      bool oversize) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE attachments SET local_path=?, oversize=? WHERE id=?");
  st.bind_all(local_path, oversize, id);
  return st.run();
}

bool Store::update_attachment_filename(const std::string& id, const std::string& filename) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE attachments SET filename=? WHERE id=?");
  st.bind_all(filename, id);
  // An update that matches no row still runs without error, so the change count is what turns an
  // unknown id into false.
  return st.run() && st.changes() > 0;
}

// Like update_attachment_filename, returns false for an id that matches no row.
bool Store::update_attachment_content_id(const std::string& id, const std::string& content_id) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE attachments SET content_id=? WHERE id=?");
  st.bind_all(content_id, id);
  return st.run() && st.changes() > 0;
}

}  // namespace orvane
