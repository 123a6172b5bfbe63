#pragma once
// How every message query selects, reads and pages rows of `messages`: the
// one column list, the row reader, and the keyset cursor over the
// newest-first order (date_epoch DESC, id DESC). The message, tag,
// participant and search queries all build on these.

#include <cstdint>
#include <string>
#include <vector>

#include "store/records/message.h"
#include "store/sql.h"

namespace orvane {

// The row's origin as every reader takes it: the stored one, except that
// until the one-time marking of an earlier release's file is done, a row
// it has not marked reads as undecided. Such a row holds the column's
// default, "server", which the marking keeps only where the file tells a
// server copy: taken for one meanwhile, an import would be moved or
// deleted on the server, and given up as gone. `prefix` as below.
std::string origin_as_read(const std::string& prefix = "");

// The 25 columns row_msg reads, in its order, each name behind `prefix`
// (e.g. "m." in a join), the origin as origin_as_read gives it.
std::string message_columns(const std::string& prefix = "");
// The same list with two empty texts in place of the bodies, for pages of
// message heads.
std::string message_head_columns(const std::string& prefix = "");

// The message on the statement's current row, selected with one of the
// lists above. landed_at, has_attachments and attachments stay empty.
Message row_msg(const Statement& st);
// Every remaining row of the statement through row_msg; empty when stepping
// fails part-way.
std::vector<Message> read_message_rows(Statement& st);

// Condition, starting " AND", that keeps only rows strictly after the cursor
// (before_epoch, before_id) in the newest-first order. Empty when before_id
// is empty: the page then starts at the newest row.
std::string keyset_after_sql(const std::string& prefix, const std::string& before_id);
// Binds the cursor of keyset_after_sql from position pos on (nothing when
// before_id is empty); returns the next free position.
int keyset_bind(Statement& st, int pos, int64_t before_epoch, const std::string& before_id);
// " ORDER BY ... LIMIT ?" of the newest-first order.
std::string keyset_order_sql(const std::string& prefix);

// Sets has_attachments of every element, 500 ids per statement; false
// when a statement failed.
bool read_attachment_flags(sqlite3* db, std::vector<Message>& messages);

}  // namespace orvane
