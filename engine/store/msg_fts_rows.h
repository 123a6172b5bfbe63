#pragma once
// The full-text rows of messages in msg_fts: one per message, under the
// rowid of the message's own row, holding its subject, sender, recipients
// and plain body segmented for CJK search. Every writer of these rows goes
// through here. No lock of their own: for Store methods, which hold the
// store lock.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/sql.h"

namespace orvane {

// A message's texts as they stand in its `messages` row, and that row's
// rowid.
struct MsgFtsRow {
  int64_t rowid = 0;
  std::string id;
  std::string subject;
  std::string from;
  std::string to;
  std::string body_text;
};

// Deletes the full-text rows of the listed messages, found by the rowids
// of their message rows, which must still be there. True when every delete
// ran.
bool msg_fts_delete(sqlite3* db, const std::vector<std::string>& ids);

// Inserts one full-text row per element, its texts segmented. True when
// every insert ran.
bool msg_fts_insert(sqlite3* db, const std::vector<MsgFtsRow>& rows);
bool msg_fts_insert(StatementCache& statements, const std::vector<MsgFtsRow>& rows);

}  // namespace orvane
