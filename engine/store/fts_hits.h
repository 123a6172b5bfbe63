#pragma once
// A word found in a large share of the mail can't be searched by joining
// every match to its message and sorting them all before the first page:
// at a million messages that is a second. Instead the matches are read as
// the bare rowids of their full-text rows (FTS5 reads only its doclists for
// that), and the account's messages are walked newest first until a page of
// them is among those rowids. For such a word the walk is short; for a rare
// one it is long, and the join is the better plan. No lock of their own:
// for Store methods, which hold the store lock.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// The rowids of the msg_fts rows matching an FTS5 expression, ascending.
// False when the query failed.
bool fts_hit_rowids(sqlite3* db, const std::string& match, std::vector<int64_t>& out);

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

// The `messages` rowids of up to limit of the scope's messages whose
// full-text row is among hits, newest first (date, then id, descending),
// older than the keyset cursor when before_id is not empty. Gives up
// (kGaveUp) after reading `budget` messages without filling the page,
// leaving out unspecified; kPage when the page is full or the messages ran
// out.
WalkEnd walk_newest_hits(sqlite3* db, const HitScope& scope, int64_t before_epoch,
                         const std::string& before_id, const std::vector<int64_t>& hits,
                         int limit, int64_t budget, std::vector<int64_t>& out);

// How many of the scope's messages there are, read off idx_msg_date alone
// (a fraction of the cost of counting their hits); -1 when the query
// failed.
int64_t messages_in_scope(sqlite3* db, const HitScope& scope);

// How many of hits are the full-text rows of the scope's messages; -1 when
// the query failed. Steps through every message of the account within the
// date bounds, and looks up each of the scope's.
int64_t hits_in_scope(sqlite3* db, const HitScope& scope, const std::vector<int64_t>& hits);

// How many of hits are the full-text rows of the account's messages, of one
// folder unless it is empty; -1 when the query failed. Steps through every
// message of every account in the order of their ids, in which the lookup
// of each of the folder's full-text rows reads on where the last one left
// off: a few times cheaper than looking them up in the order of dates.
int64_t hits_in_folder(sqlite3* db, const std::string& account_id, const std::string& folder,
                       const std::vector<int64_t>& hits);

// How many of hits are the full-text rows of messages of other accounts
// than account_id; -1 when the query failed. Reads every message of those
// accounts, so it is worth it only when they hold fewer messages than
// there are hits.
int64_t hits_of_other_accounts(sqlite3* db, const std::string& account_id,
                               const std::vector<int64_t>& hits);

}  // namespace orvane
