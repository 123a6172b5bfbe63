#include "store/schema.h"

#include <string>
#include <vector>

#include <cstdio>

#include "store/sql.h"
#include "store/store_meta.h"

namespace orvane {

namespace {

// Columns and options of the full-text table of messages, for the schema
// and for the migration that rebuilds the table of older files.
const char* const kMsgFtsColumns =
    "message_id UNINDEXED, subject, from_addr, to_addrs, body_text, tokenize='unicode61'";

// Statements name their columns everywhere, so the order of columns in a
// migrated file (added ones last) never matters.
//
// The full-text row of a message has the rowid of the message's row, so
// a match leads to its message and a message to its match without a
// lookup by id. (So the file is never VACUUMed: that may renumber the
// rowids of a table without an INTEGER PRIMARY KEY, such as messages.) idx_cal_fts_event indexes the event id (column c0)
// of the table in which FTS5 keeps cal_fts's rows: FTS5 can't index an
// UNINDEXED column, and without it finding one event's full-text row reads
// the whole table.
//
// idx_msg_date walks the account's messages newest first (or one folder's,
// or one sender's, which it holds too), which is how a search pages through
// a word found in a large share of the mail, and a search by sender reads
// the index instead of every stored row, bodies and all.
//
// idx_msg_html_only holds only the messages whose plain body is still to be
// derived from their HTML, so the probe for them before every search reads
// a handful of entries instead of every body in the table.
//
// idx_msg_unread holds only unread messages, so a folder's unread count,
// recounted after a sync and at every open for Sent folders, reads that
// many entries instead of every row of the folder, whose flags stand behind
// its bodies.
const char* const kSchemaBeforeMsgFts = R"SQL(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  display_name TEXT DEFAULT '',
  imap_host TEXT DEFAULT '',
  imap_port INTEGER DEFAULT 993,
  imap_tls INTEGER DEFAULT 1,
  smtp_host TEXT DEFAULT '',
  smtp_port INTEGER DEFAULT 465,
  smtp_tls INTEGER DEFAULT 1,
  username TEXT DEFAULT '',
  auth_type TEXT DEFAULT 'password',
  status TEXT DEFAULT 'unconfigured',
  status_reason TEXT DEFAULT '',
  status_category TEXT DEFAULT '',
  sent_folder TEXT DEFAULT 'Sent',
  trash_folder TEXT DEFAULT 'Trash',
  token_endpoint TEXT DEFAULT '',
  client_id TEXT DEFAULT '',
  oauth_scope TEXT DEFAULT '',
  provider_profile TEXT DEFAULT '',
  dav_base_url TEXT DEFAULT '',
  authorizing_deadline INTEGER DEFAULT 0,
  created_at INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS pending_credentials(
  account_id TEXT PRIMARY KEY
);
CREATE TABLE IF NOT EXISTS password_changes(
  account_id TEXT PRIMARY KEY,
  removal INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS folders(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  special_use TEXT DEFAULT '',
  uidvalidity INTEGER DEFAULT 0,
  highest_uid INTEGER DEFAULT 0,
  unread INTEGER DEFAULT 0,
  total INTEGER DEFAULT 0,
  wm_uidnext INTEGER DEFAULT 0,
  wm_exists INTEGER DEFAULT 0,
  wm_modseq INTEGER DEFAULT 0,
  wm_condstore INTEGER DEFAULT 0,
  wm_qresync INTEGER DEFAULT 0,
  wm_valid INTEGER DEFAULT 0,
  on_server INTEGER DEFAULT 1,
  selectable INTEGER DEFAULT 1,
  UNIQUE(account_id, path)
);
CREATE TABLE IF NOT EXISTS messages(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  folder_path TEXT NOT NULL,
  uid INTEGER DEFAULT 0,
  subject TEXT DEFAULT '',
  from_addr TEXT DEFAULT '',
  to_addrs TEXT DEFAULT '',
  cc_addrs TEXT DEFAULT '',
  date_iso TEXT DEFAULT '',
  date_epoch INTEGER DEFAULT 0,
  body_text TEXT DEFAULT '',
  body_html TEXT DEFAULT '',
  snippet TEXT DEFAULT '',
  references_hdr TEXT DEFAULT '',
  in_reply_to TEXT DEFAULT '',
  message_id TEXT DEFAULT '',
  reply_to TEXT DEFAULT '',
  auth_results TEXT DEFAULT '',
  origin_agent TEXT DEFAULT '',
  seen INTEGER DEFAULT 0,
  flagged INTEGER DEFAULT 0,
  answered INTEGER DEFAULT 0,
  deleted INTEGER DEFAULT 0,
  draft INTEGER DEFAULT 0,
  landed_at INTEGER DEFAULT 0,
  origin TEXT DEFAULT 'server',
  missed_reads INTEGER DEFAULT 0,
  UNIQUE(account_id, folder_path, uid)
);
CREATE INDEX IF NOT EXISTS idx_msg_folder ON messages(account_id, folder_path, date_epoch DESC);
CREATE INDEX IF NOT EXISTS idx_msg_html_only ON messages(account_id, date_epoch) WHERE
  body_text='' AND body_html<>'';
CREATE INDEX IF NOT EXISTS idx_msg_unread ON messages(account_id, folder_path, seen) WHERE seen=0;
CREATE INDEX IF NOT EXISTS idx_msg_date ON messages(account_id, date_epoch, id, folder_path, from_addr);
CREATE TABLE IF NOT EXISTS attachments(
  id TEXT PRIMARY KEY,
  message_id TEXT NOT NULL REFERENCES messages(id) ON DELETE CASCADE,
  filename TEXT DEFAULT '',
  mime_type TEXT DEFAULT '',
  size_bytes INTEGER DEFAULT 0,
  local_path TEXT DEFAULT '',
  oversize INTEGER DEFAULT 0,
  content_id TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_att_msg ON attachments(message_id);
CREATE TABLE IF NOT EXISTS op_queue(
  id TEXT PRIMARY KEY,
  account_id TEXT DEFAULT '',
  kind TEXT NOT NULL,
  payload_json TEXT DEFAULT '{}',
  status TEXT DEFAULT 'pending',
  attempts INTEGER DEFAULT 0,
  next_retry INTEGER DEFAULT 0,
  last_error TEXT DEFAULT '',
  created_at INTEGER DEFAULT 0,
  submission TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_queue_status ON op_queue(status, created_at);
CREATE TABLE IF NOT EXISTS drafts(
  id TEXT PRIMARY KEY,
  account_id TEXT DEFAULT '',
  to_json TEXT DEFAULT '[]',
  cc_json TEXT DEFAULT '[]',
  bcc_json TEXT DEFAULT '[]',
  subject TEXT DEFAULT '',
  body_html TEXT DEFAULT '',
  body_text TEXT DEFAULT '',
  attachment_ids_json TEXT DEFAULT '[]',
  updated_at INTEGER DEFAULT 0,
  extra_json TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sync_state(
  account_id TEXT PRIMARY KEY,
  inflight_json TEXT DEFAULT '',
  last_json TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS store_meta(
  key TEXT PRIMARY KEY,
  value TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS message_participants(
  message_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  participant TEXT NOT NULL,
  PRIMARY KEY(message_id, participant)
);
CREATE INDEX IF NOT EXISTS idx_part_lookup ON message_participants(participant, account_id);
CREATE TABLE IF NOT EXISTS message_tags(
  message_id TEXT NOT NULL,
  tag TEXT NOT NULL,
  PRIMARY KEY(message_id, tag)
);
CREATE INDEX IF NOT EXISTS idx_message_tags_tag ON message_tags(tag);
CREATE TABLE IF NOT EXISTS snoozes(
  message_id TEXT PRIMARY KEY,
  account_id TEXT DEFAULT '',
  stable_id TEXT DEFAULT '',
  from_folder TEXT DEFAULT '',
  snoozed_folder TEXT DEFAULT '',
  preset TEXT DEFAULT '',
  due_at_ms INTEGER DEFAULT 0,
  created_at_ms INTEGER DEFAULT 0,
  subject TEXT DEFAULT '',
  message_date_ms INTEGER DEFAULT 0,
  status TEXT DEFAULT '',
  dead_reason TEXT DEFAULT '',
  dead_at_ms INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_snoozes_due ON snoozes(due_at_ms);
CREATE TABLE IF NOT EXISTS import_sessions(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  state TEXT DEFAULT 'active',
  account_created INTEGER DEFAULT 0,
  folders_declared INTEGER DEFAULT 0,
  messages_accepted INTEGER DEFAULT 0,
  messages_skipped INTEGER DEFAULT 0,
  drafts_imported INTEGER DEFAULT 0,
  created_at INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS import_items(
  session_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  PRIMARY KEY(session_id, kind, ref)
);
)SQL";

const char* const kSchemaAfterMsgFts = R"SQL(
CREATE TABLE IF NOT EXISTS calendars(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT DEFAULT '',
  description TEXT DEFAULT '',
  color TEXT DEFAULT '',
  sort_order INTEGER DEFAULT 0,
  read_only INTEGER DEFAULT 0,
  visible INTEGER DEFAULT 1,
  ctag TEXT DEFAULT '',
  sync_token TEXT DEFAULT '',
  UNIQUE(account_id, path)
);
CREATE TABLE IF NOT EXISTS cal_events(
  id TEXT PRIMARY KEY,
  calendar_id TEXT NOT NULL REFERENCES calendars(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  icsuid TEXT NOT NULL,
  href TEXT DEFAULT '',
  etag TEXT DEFAULT '',
  ics TEXT DEFAULT '',
  title TEXT DEFAULT '',
  description TEXT DEFAULT '',
  location TEXT DEFAULT '',
  status TEXT DEFAULT 'CONFIRMED',
  organizer_name TEXT DEFAULT '',
  organizer_email TEXT DEFAULT '',
  attendees_json TEXT DEFAULT '[]',
  start_epoch INTEGER DEFAULT 0,
  end_epoch INTEGER DEFAULT 0,
  start_raw TEXT DEFAULT '',
  end_raw TEXT DEFAULT '',
  all_day INTEGER DEFAULT 0,
  tzid TEXT DEFAULT '',
  rrule TEXT DEFAULT '',
  exdates_json TEXT DEFAULT '[]',
  rdates_json TEXT DEFAULT '[]',
  recurrence_id TEXT DEFAULT '',
  recurrence_epoch INTEGER DEFAULT 0,
  has_alarm INTEGER DEFAULT 0,
  alarm_offset_seconds INTEGER DEFAULT 0,
  sequence_no INTEGER DEFAULT 0,
  UNIQUE(calendar_id, href, icsuid, recurrence_id)
);
CREATE INDEX IF NOT EXISTS idx_cal_events_cal ON cal_events(calendar_id, start_epoch);
CREATE INDEX IF NOT EXISTS idx_cal_events_uid ON cal_events(account_id, icsuid);
CREATE VIRTUAL TABLE IF NOT EXISTS cal_fts USING fts5(
  event_id UNINDEXED, title, description, location, participants,
  tokenize='unicode61'
);
CREATE INDEX IF NOT EXISTS idx_cal_fts_event ON cal_fts_content(c0);
CREATE TABLE IF NOT EXISTS address_books(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  path TEXT NOT NULL,
  name TEXT DEFAULT '',
  description TEXT DEFAULT '',
  read_only INTEGER DEFAULT 0,
  ctag TEXT DEFAULT '',
  sync_token TEXT DEFAULT '',
  UNIQUE(account_id, path)
);
-- Calendar resources and cards whose server copy the engine lost track of
-- (a change let go that kept none), or wrote (etag: the tag of the version
-- written): the next sync of their collection (a calendar's or an address
-- book's id) reads each again, unless its listing names one written.
CREATE TABLE IF NOT EXISTS dav_rereads(
  account_id TEXT NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  collection_id TEXT NOT NULL,
  href TEXT NOT NULL,
  etag TEXT DEFAULT '',
  PRIMARY KEY(collection_id, href)
);
CREATE TABLE IF NOT EXISTS contacts(
  id TEXT PRIMARY KEY,
  book_id TEXT NOT NULL REFERENCES address_books(id) ON DELETE CASCADE,
  account_id TEXT NOT NULL,
  uid TEXT NOT NULL,
  href TEXT DEFAULT '',
  etag TEXT DEFAULT '',
  vcard TEXT DEFAULT '',
  fn TEXT DEFAULT '',
  family_name TEXT DEFAULT '',
  given_name TEXT DEFAULT '',
  org TEXT DEFAULT '',
  title TEXT DEFAULT '',
  birthday TEXT DEFAULT '',
  note TEXT DEFAULT '',
  emails_json TEXT DEFAULT '[]',
  phones_json TEXT DEFAULT '[]',
  addresses_json TEXT DEFAULT '[]',
  groups_json TEXT DEFAULT '[]',
  rev TEXT DEFAULT '',
  dirty INTEGER DEFAULT 0,
  conflict INTEGER DEFAULT 0,
  server_vcard TEXT DEFAULT '',
  server_etag TEXT DEFAULT '',
  UNIQUE(book_id, href)
);
CREATE INDEX IF NOT EXISTS idx_contacts_book ON contacts(book_id, fn);
CREATE INDEX IF NOT EXISTS idx_contacts_acc ON contacts(account_id, uid);
CREATE TABLE IF NOT EXISTS agent_agents(
  id TEXT PRIMARY KEY,
  name TEXT DEFAULT '',
  preset TEXT DEFAULT '',
  token_hash TEXT DEFAULT '',
  created_at INTEGER DEFAULT 0,
  revoked INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS agent_grants(
  agent_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  tier TEXT DEFAULT 'none',
  updated_at INTEGER DEFAULT 0,
  PRIMARY KEY(agent_id, account_id)
);
CREATE TABLE IF NOT EXISTS agent_audit(
  id TEXT PRIMARY KEY,
  ts INTEGER DEFAULT 0,
  agent_id TEXT DEFAULT '',
  account_id TEXT DEFAULT '',
  tool TEXT DEFAULT '',
  target TEXT DEFAULT '',
  result TEXT DEFAULT '',
  detail TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_agent_audit_ts ON agent_audit(ts);
CREATE TABLE IF NOT EXISTS agent_meta(
  key TEXT PRIMARY KEY,
  value TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS agent_questions(
  id TEXT PRIMARY KEY,
  agent_id TEXT DEFAULT '',
  account_id TEXT DEFAULT '',
  text TEXT DEFAULT '',
  answer TEXT DEFAULT '',
  status TEXT DEFAULT 'pending',
  created_at INTEGER DEFAULT 0,
  answered_at INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_agent_questions_agent ON agent_questions(agent_id, status);
CREATE TABLE IF NOT EXISTS agent_sends(
  id TEXT PRIMARY KEY,
  agent_id TEXT DEFAULT '',
  account_id TEXT DEFAULT '',
  draft_id TEXT DEFAULT '',
  queue_id TEXT DEFAULT '',
  message_id TEXT DEFAULT '',
  to_list TEXT DEFAULT '',
  subject TEXT DEFAULT '',
  status TEXT DEFAULT 'awaiting_confirmation',
  detail TEXT DEFAULT '',
  strict INTEGER DEFAULT 0,
  created_at INTEGER DEFAULT 0,
  release_at INTEGER DEFAULT 0,
  decided_at INTEGER DEFAULT 0,
  cc_list TEXT DEFAULT '',
  bcc_list TEXT DEFAULT '',
  mail_json TEXT DEFAULT '',
  shown_json TEXT DEFAULT ''
);
CREATE INDEX IF NOT EXISTS idx_agent_sends_agent ON agent_sends(agent_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_agent_sends_status ON agent_sends(status, release_at);
-- The mail a send carries, with its attachments' bytes, kept apart from
-- the send's row: listing sends and changing their status never read or
-- write it again. (Sends of earlier engines keep it in agent_sends.)
CREATE TABLE IF NOT EXISTS agent_send_mails(
  send_id TEXT PRIMARY KEY,
  mail_json TEXT NOT NULL
);
)SQL";

struct ColumnMigration {
  const char* table;
  const char* column;
  const char* statement;
};

// In the order the columns were introduced.
const ColumnMigration kMigrations[] = {
    {"accounts", "status_category",
     "ALTER TABLE accounts ADD COLUMN status_category TEXT DEFAULT ''"},
    {"messages", "message_id", "ALTER TABLE messages ADD COLUMN message_id TEXT DEFAULT ''"},
    {"messages", "reply_to", "ALTER TABLE messages ADD COLUMN reply_to TEXT DEFAULT ''"},
    {"messages", "auth_results", "ALTER TABLE messages ADD COLUMN auth_results TEXT DEFAULT ''"},
    {"messages", "origin_agent", "ALTER TABLE messages ADD COLUMN origin_agent TEXT DEFAULT ''"},
    {"messages", "landed_at", "ALTER TABLE messages ADD COLUMN landed_at INTEGER DEFAULT 0"},
    {"folders", "wm_uidnext", "ALTER TABLE folders ADD COLUMN wm_uidnext INTEGER DEFAULT 0"},
    {"folders", "wm_exists", "ALTER TABLE folders ADD COLUMN wm_exists INTEGER DEFAULT 0"},
    {"folders", "wm_modseq", "ALTER TABLE folders ADD COLUMN wm_modseq INTEGER DEFAULT 0"},
    {"folders", "wm_condstore", "ALTER TABLE folders ADD COLUMN wm_condstore INTEGER DEFAULT 0"},
    {"folders", "wm_qresync", "ALTER TABLE folders ADD COLUMN wm_qresync INTEGER DEFAULT 0"},
    {"folders", "wm_valid", "ALTER TABLE folders ADD COLUMN wm_valid INTEGER DEFAULT 0"},
    {"accounts", "provider_profile",
     "ALTER TABLE accounts ADD COLUMN provider_profile TEXT DEFAULT ''"},
    {"accounts", "dav_base_url", "ALTER TABLE accounts ADD COLUMN dav_base_url TEXT DEFAULT ''"},
    {"attachments", "oversize", "ALTER TABLE attachments ADD COLUMN oversize INTEGER DEFAULT 0"},
    {"attachments", "content_id", "ALTER TABLE attachments ADD COLUMN content_id TEXT DEFAULT ''"},
    {"accounts", "authorizing_deadline",
     "ALTER TABLE accounts ADD COLUMN authorizing_deadline INTEGER DEFAULT 0"},
    {"drafts", "extra_json", "ALTER TABLE drafts ADD COLUMN extra_json TEXT DEFAULT ''"},
    {"agent_sends", "cc_list", "ALTER TABLE agent_sends ADD COLUMN cc_list TEXT DEFAULT ''"},
    {"agent_sends", "bcc_list", "ALTER TABLE agent_sends ADD COLUMN bcc_list TEXT DEFAULT ''"},
    {"op_queue", "submission", "ALTER TABLE op_queue ADD COLUMN submission TEXT DEFAULT ''"},
    {"contacts", "server_etag", "ALTER TABLE contacts ADD COLUMN server_etag TEXT DEFAULT ''"},
    {"agent_sends", "mail_json", "ALTER TABLE agent_sends ADD COLUMN mail_json TEXT DEFAULT ''"},
    {"agent_sends", "shown_json", "ALTER TABLE agent_sends ADD COLUMN shown_json TEXT DEFAULT ''"},
    {"messages", "origin", "ALTER TABLE messages ADD COLUMN origin TEXT DEFAULT 'server'"},
    // A folder of an earlier release counts as the server's until the next
    // folder list says otherwise.
    {"folders", "on_server", "ALTER TABLE folders ADD COLUMN on_server INTEGER DEFAULT 1"},
    // Until the next folder list tells otherwise.
    {"folders", "selectable", "ALTER TABLE folders ADD COLUMN selectable INTEGER DEFAULT 1"},
    {"dav_rereads", "etag", "ALTER TABLE dav_rereads ADD COLUMN etag TEXT DEFAULT ''"},
    {"messages", "missed_reads", "ALTER TABLE messages ADD COLUMN missed_reads INTEGER DEFAULT 0"},
};

// Indexes over columns that the migrations above may have added; made once
// the columns exist. The identity index serves the duplicate test of an
// import, one lookup per message.
const char* const kIndexesOnAddedColumns[] = {
    "CREATE INDEX IF NOT EXISTS idx_msg_identity ON messages(account_id, folder_path, message_id)",
};

bool has_column(sqlite3* db, const char* table, const char* column) {
  Statement st(db, std::string("PRAGMA table_info(") + table + ")");
  while (st.next_row()) {
    if (st.text(1) == column) return true;
  }
  return false;
}

// Set once the full-text rows of messages are keyed by their message's
// rowid.
constexpr const char* kMsgFtsKeyedDone = "msg_fts_keyed_by_message";

bool run_steps(sqlite3* db, std::initializer_list<std::string> steps, std::string& err) {
  for (const std::string& sql : steps) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) continue;
    err = msg ? msg : sql_error(db);
    sqlite3_free(msg);
    return false;
  }
  return true;
}

bool has_message_fts_rows(sqlite3* db) {
  Statement st(db, "SELECT 1 FROM msg_fts_content LIMIT 1");
  return st.next_row();
}

// Copies every message's full-text row into a new table under the rowid of
// the message, in the order of those rowids (FTS5 writes a segment of its
// own whenever a rowid comes out of order), and puts it in the old table's
// place. The texts are copied as they are, segmentation included. A message
// with several rows keeps its newest; rows whose message is gone, which no
// search could reach, are dropped.
bool rekey_message_fts(sqlite3* db, std::string& err) {
  return run_steps(
      db,
      {// Files from before the index on the message id get it first, so
       // that each message finds its row without reading them all.
       "CREATE INDEX IF NOT EXISTS idx_msg_fts_message ON msg_fts_content(c0)",
       "CREATE TEMP TABLE msg_fts_rekey(message_rowid INTEGER PRIMARY KEY, content_id INTEGER)",
       "INSERT INTO temp.msg_fts_rekey(message_rowid, content_id) SELECT rowid, (SELECT "
       "MAX(c.id) FROM msg_fts_content c WHERE c.c0=m.id) FROM messages m ORDER BY m.id",
       std::string("CREATE VIRTUAL TABLE msg_fts_rekeyed USING fts5(") + kMsgFtsColumns + ")",
       "INSERT INTO msg_fts_rekeyed(rowid, message_id, subject, from_addr, to_addrs, body_text) "
       "SELECT k.message_rowid, c.c0, c.c1, c.c2, c.c3, c.c4 FROM temp.msg_fts_rekey k CROSS "
       "JOIN msg_fts_content c ON c.id=k.content_id ORDER BY k.message_rowid",
       "DROP TABLE temp.msg_fts_rekey",
       "DROP TABLE msg_fts",
       "ALTER TABLE msg_fts_rekeyed RENAME TO msg_fts"},
      err);
}

}  // namespace

const char* schema_script() {
  // The journal mode cannot change inside a transaction. The tables are
  // made in one: a new file is synced once instead of once for each.
  //
  // A new file gets pages of 4 KiB. A search reads the row of each message
  // its words match, at random places in the file: a page per match, which
  // at 4 KiB keeps the pages of a search's ten thousand matches in a read
  // connection's cache, where at 16 KiB every such search read them from
  // the file again (four times slower at a million messages). A file that
  // exists keeps its page size: SQLite changes it only by rebuilding the
  // file, which would renumber the rowids the full-text rows are keyed by.
  static const std::string script =
      std::string("PRAGMA page_size=4096;PRAGMA journal_mode=WAL;BEGIN IMMEDIATE;") +
      kSchemaBeforeMsgFts +
      "CREATE VIRTUAL TABLE IF NOT EXISTS msg_fts USING fts5(" + kMsgFtsColumns + ");" +
      kSchemaAfterMsgFts + "COMMIT;";
  return script.c_str();
}

bool schema_add_missing_columns(sqlite3* db, std::string& err) {
  std::vector<const ColumnMigration*> missing;
  for (const ColumnMigration& m : kMigrations)
    if (!has_column(db, m.table, m.column)) missing.push_back(&m);
  // One wait for the write lock, as every write waits, and one commit; a
  // lock held beyond it leaves them all for a later try.
  if (!missing.empty()) {
    if (!run_steps(db, {"BEGIN IMMEDIATE"}, err)) return false;
    std::string failed;
    for (const ColumnMigration* m : missing) {
      if (!run_steps(db, {m->statement}, failed) && err.empty())
        err = std::string(m->table) + "." + m->column + ": " + failed;
    }
    if (!run_steps(db, {"COMMIT"}, failed)) {
      err = failed;
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return false;
    }
  }
  for (const char* index : kIndexesOnAddedColumns) sqlite3_exec(db, index, nullptr, nullptr, nullptr);
  return err.empty();
}

bool schema_key_message_fts(sqlite3* db, std::string& err) {
  if (store_meta_is_done(db, kMsgFtsKeyedDone)) return true;
  Savepoint sp(db);
  if (!sp.ok()) {
    err = sql_error(db);
    return false;
  }
  const bool has_rows = has_message_fts_rows(db);
  // Indexes that led from a full-text row to its message by id and back;
  // the rowid does that now.
  if (!run_steps(db,
                 {"DROP INDEX IF EXISTS idx_msg_search", "DROP INDEX IF EXISTS idx_msg_fts_rowid"},
                 err) ||
      (has_rows && !rekey_message_fts(db, err)) ||
      !run_steps(db, {"DROP INDEX IF EXISTS idx_msg_fts_message"}, err) ||
      !store_meta_put(db, kMsgFtsKeyedDone, "done")) {
    if (err.empty()) err = sql_error(db);
    return false;
  }
  if (!sp.release()) {
    err = sql_error(db);
    return false;
  }
  if (has_rows) std::fprintf(stderr, "[store] full-text rows keyed by their messages\n");
  return true;
}

}  // namespace orvane
