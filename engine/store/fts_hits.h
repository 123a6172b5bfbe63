#pragma once
// A word found in a large share of the mail can't be searched by reading
// the row of every match and sorting them all before the first page: at a
// million messages that is a second. Instead the matches are read as the
// bare rowids of their full-text rows, which are the rowids of their
// messages (FTS5 reads only its doclists for that), and the messages
// searched are walked on an index that holds their rowids, newest first,
// until a page of them is among the matches; their total is counted on
// such an index too. For such a word the walk is short; for a rare one it
// is long, and reading the rows of the matches is the better plan. No lock
// of their own: for Store::search, on the connection it reads.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "store/rowid_set.h"

namespace orvane {

// The rowids of the messages whose full-text rows match an FTS5
// expression. False when the query failed.
bool fts_hit_rowids(sqlite3* db, const std::string& match, RowidSet& out);

// The messages a search by hits looks at: the account's, of one folder
// unless it is empty, dated within the bounds that are positive, and whose
// sender matches the LIKE pattern (escaped by "\\") unless it is empty.
struct HitScope {
  const std::string& account_id;
  const std::string& folder;
  int64_t date_from;  // inclusive, ignored when not positive
  int64_t date_to;    // inclusive, ignored when not positive
  std::string from_pattern;
};

enum class WalkEnd { kPage, kGaveUp, kFailed };

// Whether a walk reads the folder's own messages only (one folder, no
// sender); else it reads every message of the account within the date
// bounds, and passes those of other folders and senders.
bool walks_folder_index(const HitScope& scope);

// The rowids of up to limit of the scope's messages that are among hits,
// newest first (date, then id, descending), older than the keyset cursor
// when before_id is not empty. Gives up (kGaveUp) after reading `budget`
// messages without filling the page, leaving out unspecified; kPage when
// the page is full or the messages ran out.
WalkEnd walk_newest_hits(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                         const std::string& before_id, const RowidSet& hits,
                         int limit, int64_t budget, std::vector<int64_t>& out);

// How many of the scope's messages there are, counted on an index alone;
// -1 when the query failed.
int64_t messages_in_scope(sqlite3* db, const HitScope& scope);

// How many of hits are rowids of the scope's messages; -1 when the query
// failed. Reads an index entry of every message of the scope (of the
// account within the date bounds when a sender is given).
int64_t hits_in_scope(sqlite3* db, const HitScope& scope, const RowidSet& hits);

// How many of hits are rowids of the account's messages outside the
// folder; -1 when the query failed. Reads an index entry of every message
// of the account's other folders.
int64_t hits_in_other_folders(sqlite3* db, const std::string& account_id,
                              const std::string& folder, const RowidSet& hits);

// How many of hits are rowids of messages of other accounts than
// account_id; -1 when the query failed. Reads an index entry of every
// message of those accounts.
int64_t hits_of_other_accounts(sqlite3* db, const std::string& account_id,
                               const RowidSet& hits);

}  // namespace orvane
