#pragma once
// The full-text rows of messages in msg_fts: one per message id, holding its
// subject, sender, recipients and plain body segmented for CJK search.
// Every writer of these rows goes through here. No lock of their own: for
// Store methods, which hold the store lock.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/sql.h"

namespace orvane {

// A message's texts as they stand in its `messages` row.
struct MsgFtsRow {
  std::string id;
  std::string subject;
  std::string from;
  std::string to;
  std::string body_text;
};

// Deletes the full-text rows of the listed messages. They are found through
// idx_msg_fts_message: message_id is not indexed by FTS5, so a plain
// "WHERE message_id=?" would read every row of the table. True when every
// delete ran.
bool msg_fts_delete(sqlite3* db, const std::vector<std::string>& ids);

// Inserts one full-text row per element, its texts segmented. True when
// every insert ran.
bool msg_fts_insert(sqlite3* db, const std::vector<MsgFtsRow>& rows);
bool msg_fts_insert(StatementCache& statements, const std::vector<MsgFtsRow>& rows);

}  // namespace orvane
