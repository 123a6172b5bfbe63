// User tags of messages: edits, reads, counts and pages by tag.

#include "store/message_row.h"
#include "store/records/tag.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

// Returns the tags in alphabetical order. A read that fails part-way gives an empty list instead
// of a partial one, so the caller cannot tell it from a message without tags.
std::vector<std::string> Store::tags_of(const std::string& message_id) {
  std::lock_guard lock(mu);
  std::vector<std::string> out;
  Statement st(db, "SELECT tag FROM message_tags WHERE message_id=? ORDER BY tag");
  st.bind_all(message_id);
  while (st.next_row()) {
    if (!st.is_null(0)) out.push_back(st.text(0));
  }
  if (st.failed()) out.clear();
  return out;
}

// Reads the tags of many messages with one query. Messages without tags have no entry in the map.
// When the read fails the map is emptied and ok, if given, is set to false.
std::map<std::string, std::vector<std::string>> Store::tags_map(
    const std::vector<std::string>& message_ids, bool* ok) {
  std::map<std::string, std::vector<std::string>> out;
  if (ok) *ok = true;
  if (message_ids.empty()) return out;
  std::lock_guard lock(mu);
  std::string sql = "SELECT message_id, tag FROM message_tags WHERE message_id IN (";
  // Three ids give IN (?,?,?), and the binds below count from 1. An id listed twice does not
  // double its tags, since IN only tests membership.
  for (size_t i = 0; i < message_ids.size(); ++i) sql += i == 0 ? "?" : ",?";
  // Rows of different messages arrive mixed, but the sort by tag still leaves each message's own
  // list in order.
  sql += ") ORDER BY tag";
  Statement st(db, sql);
  for (size_t i = 0; i < message_ids.size(); ++i) {
    st.bind(static_cast<int>(i + 1), message_ids[i]);
  }
  while (st.next_row()) {
    if (!st.is_null(0) && !st.is_null(1)) out[st.text(0)].push_back(st.text(1));
  }
  if (st.failed()) out.clear();
  if (ok) *ok = !st.failed();
  return out;
}

bool Store::set_message_tags(const std::string& message_id, const std::vector<std::string>& add,
                             const std::vector<std::string>& remove) {
  std::lock_guard lock(mu);
  // One edit lands whole: a failure part-way leaves the tags as they were.
  Savepoint sp(db);
  if (!sp.ok()) return false;
  // Runs the statement once per tag, on the normalized form, so removal finds what an earlier add
  // stored. Tags that normalize to nothing are skipped, not treated as errors.
  auto apply = [&](const char* sql, const std::vector<std::string>& tags) {
    for (const std::string& raw : tags) {
      std::string tag = tag_normalize(raw);
      if (tag.empty()) continue;
      Statement st(db, sql);
      st.bind_all(message_id, tag);
      if (!st.run()) return false;
    }
    return true;
  };
  // Removal comes first, so a tag named in both lists ends up set.
  if (!apply("DELETE FROM message_tags WHERE message_id=? AND tag=?", remove)) return false;
  if (!apply("INSERT OR IGNORE INTO message_tags(message_id, tag) VALUES(?,?)", add)) return false;
  return sp.release();
}

// Pairs each tag with its number of messages, most used first and ties by name. The account is
// taken from the joined messages row, so tag rows without a message are not counted.
std::vector<std::pair<std::string, int64_t>> Store::list_tags(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::vector<std::pair<std::string, int64_t>> out;
  Statement st(db,
               "SELECT mt.tag, COUNT(*) FROM message_tags mt JOIN messages m ON "
               "m.id=mt.message_id WHERE m.account_id=? GROUP BY mt.tag ORDER BY COUNT(*) DESC, "
               "mt.tag");
  st.bind_all(account_id);
  while (st.next_row()) out.emplace_back(st.text(0), st.int64(1));
  if (st.failed()) out.clear();
  return out;
}

std::vector<Message> Store::list_message_heads_by_tag(const std::string& account_id,
                                                      const std::string& tag, int64_t before_epoch,
                                                      const std::string& before_id, int limit,
                                                      int64_t* total, bool* ok) {
  std::lock_guard lock(mu);
  // Shared by the count and the page so that both apply the same filter. The count leaves out the
  // page position, so total covers the whole tag, not what remains after before_id.
  const std::string from =
      " FROM messages m JOIN message_tags mt ON mt.message_id=m.id WHERE m.account_id=? AND "
      "mt.tag=?";
  bool good = true;
  if (total) {
    *total = 0;
    Statement count(db, "SELECT COUNT(*)" + from);
    count.bind_all(account_id, tag);
    if (count.next_row()) *total = count.int64(0);
    good = !count.failed();
  }
  Statement st(db, "SELECT " + message_head_columns("m.") + from +
                       keyset_after_sql("m.", before_id) + keyset_order_sql("m."));
  st.bind_all(account_id, tag);
  // Account and tag take placeholders 1 and 2, so the page position starts at 3. keyset_bind
  // returns the index at which the limit is bound.
  st.bind(keyset_bind(st, 3, before_epoch, before_id), limit);
  std::vector<Message> out = read_message_rows(st);
  // Attachments are filled in only after a good read. The old value of good comes last, so a
  // failed count still reports false though the page was read.
  good = !st.failed() && fill_has_attachments(out) && good;
  if (ok) *ok = good;
  return out;
}

}  // namespace orvane
