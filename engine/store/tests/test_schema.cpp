#include <sqlite3.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "store/base/clock.h"
#include "store/schema.h"
#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

// Gathers the first column of the rows into a set, so results compare without regard to the order
// in which SQLite lists them.
std::set<std::string> names_of(sqlite3* db, const char* sql) {
  std::set<std::string> out;
  Statement st(db, sql);
  while (st.next_row()) out.insert(st.text(0));
  return out;
}

std::string pragma_text(sqlite3* db, const char* sql) {
  Statement st(db, sql);
  return st.next_row() ? st.text(0) : "";
}

// Every schema object with its definition and every table's columns, in a
// stable order: two equal dumps mean an unchanged schema.
std::string schema_dump(sqlite3* db) {
  std::ostringstream out;
  Statement st(db, "SELECT type,name,sql FROM sqlite_master ORDER BY type,name");
  while (st.next_row()) {
    out << st.text(0) << '|' << st.text(1) << '|' << st.text(2) << '\n';
    if (st.text(0) != "table") continue;
    // The rows of table_info are cid, name, type, notnull, default and primary key, so columns 1,
    // 2 and 4 below are the name, the type and the default.
    Statement cols(db, "PRAGMA table_info(\"" + st.text(1) + "\")");
    while (cols.next_row())
      out << "  " << cols.text(1) << ' ' << cols.text(2) << ' ' << cols.text(4) << '\n';
  }
  return out.str();
}

// Compared as a whole, so a table too many fails just as a missing one does, and a table added to
// the schema must be added here. The names msg_fts and cal_fts pass the filter of kUserTables,
// since its patterns need a further underscore.
const std::set<std::string> kTables = {"accounts",     "folders",      "messages",
                                       "attachments",  "op_queue",     "drafts",
                                       "sync_state",   "store_meta",   "message_participants",
                                       "message_tags", "snoozes",      "import_sessions",
                                       "import_items", "msg_fts",      "calendars",
                                       "cal_events",   "cal_fts",      "address_books",
                                       "contacts",     "agent_agents", "agent_grants",
                                       "agent_audit",  "agent_meta",   "agent_questions",
                                       "agent_sends",  "pending_credentials", "password_changes",
                                       "dav_rereads",  "agent_send_mails"};

// The rekeying test creates idx_msg_fts_message, idx_msg_fts_rowid and idx_msg_search in its old
// file. They are not listed here, so its comparison with this set also proves that opening the
// file dropped them.
const std::set<std::string> kIndexes = {
    "idx_msg_folder",        "idx_att_msg",           "idx_queue_status",
    "idx_part_lookup",       "idx_message_tags_tag",  "idx_snoozes_due",
    "idx_cal_events_cal",    "idx_cal_events_uid",    "idx_contacts_book",
    "idx_contacts_acc",      "idx_agent_audit_ts",    "idx_agent_questions_agent",
    "idx_agent_sends_agent", "idx_agent_sends_status", "idx_cal_fts_event",
    "idx_msg_html_only",     "idx_msg_identity",      "idx_msg_date",
    "idx_msg_unread"};

// Tables of the schema, leaving out SQLite's own and the FTS5 shadow tables.
const char* const kUserTables =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' "
    "AND name NOT GLOB 'msg_fts_*' AND name NOT GLOB 'cal_fts_*'";
// Leaves out the indexes SQLite makes by itself for PRIMARY KEY and UNIQUE. LIKE takes a bare
// underscore for any one character, hence the escapes.
const char* const kUserIndexes =
    "SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite\\_autoindex%' "
    "ESCAPE '\\'";

// A schema that cannot be made whole is not made in part: a table in the
// way of one of its last indexes leaves the file as it was, and released.
TEST(Schema, ASchemaStoppedHalfwayLeavesNothingBehind) {
  TempDir dir;
  const std::string path = dir.file("blocked.db");
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Tables and indexes share one set of names in SQLite, so creating the index of this name
    // fails. IF NOT EXISTS would not help, as it passes over an existing index but not a table.
    ASSERT_EQ(sqlite3_exec(raw, "CREATE TABLE idx_agent_sends_status(x)", nullptr, nullptr,
                           nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
  }
  {
    Store store(path);
    EXPECT_NE(store.store_error, "");
    // Autocommit is on only outside a transaction, so this shows that the failed setup did not
    // leave its own open.
    EXPECT_TRUE(sqlite3_get_autocommit(store.db));
  }
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  // The blocking table is all there is: whatever was created before the failure has been rolled
  // back.
  EXPECT_EQ(names_of(raw, "SELECT name FROM sqlite_master"),
            std::set<std::string>{"idx_agent_sends_status"});
  // A write from another connection succeeds only if no lock was left on the file.
  EXPECT_EQ(sqlite3_exec(raw, "INSERT INTO idx_agent_sends_status VALUES(1)", nullptr, nullptr,
                         nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

TEST(Schema, NewFileHasEveryTableAndIndexInWalModeWithForeignKeys) {
  TempDir dir;
  Store store(dir.file("new.db"));
  ASSERT_EQ(store.store_error, "");
  EXPECT_EQ(names_of(store.db, kUserTables), kTables);
  EXPECT_EQ(names_of(store.db, kUserIndexes), kIndexes);
  EXPECT_EQ(pragma_text(store.db, "PRAGMA journal_mode"), "wal");
  // Unlike WAL mode, which the file remembers, foreign key enforcement is a setting of the
  // connection and is off by default in SQLite, so each opening has to turn it on.
  EXPECT_EQ(pragma_text(store.db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(store.db, "PRAGMA page_size"), "4096");
  EXPECT_TRUE(store.integrity_ok());
}

// Files made with other pages, by an engine that made new files with pages
// of 16 KiB, keep them, in either journal mode they were left in.
TEST(Schema, AFileThatExistsKeepsItsPageSize) {
  for (const char* mode : {"DELETE", "WAL"}) {
    SCOPED_TRACE(mode);
    TempDir dir;
    const std::string path = dir.file("large-pages.db");
    {
      sqlite3* raw = nullptr;
      ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
      // The page size must be set first: it is fixed once the database has been written, and in
      // WAL mode it can no longer be changed. Creating a table then puts real content into the
      // file.
      const std::string sql = std::string("PRAGMA page_size=16384;PRAGMA journal_mode=") + mode +
                              ";CREATE TABLE store_meta(key TEXT PRIMARY KEY, value TEXT DEFAULT '')";
      ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(raw);
    }
    Store store(path);
    ASSERT_EQ(store.store_error, "");
    EXPECT_EQ(names_of(store.db, kUserTables), kTables);
    EXPECT_EQ(pragma_text(store.db, "PRAGMA page_size"), "16384");
    // Holds for the file left in DELETE mode too: opening changes the journal mode but not the
    // page size checked above.
    EXPECT_EQ(pragma_text(store.db, "PRAGMA journal_mode"), "wal");
    EXPECT_TRUE(store.integrity_ok());
  }
}

TEST(Schema, FullTextTablesUseUnicodeWordsAndKeepIdsOutOfTheIndex) {
  TempDir dir;
  Store store(dir.file("fts.db"));
  exec_bound(
      store.db,
      "INSERT INTO msg_fts(message_id,subject,from_addr,to_addrs,body_text) VALUES(?,?,?,?,?)",
      {"msg-1", "Réunion demain", "a@b", "c@d", "body"});
  Statement hit(store.db, "SELECT message_id FROM msg_fts WHERE msg_fts MATCH 'reunion'");
  ASSERT_TRUE(hit.next_row());  // unicode61 folds the accent away
  EXPECT_EQ(hit.text(0), "msg-1");
  // The tokenizer would split "msg-1" into "msg" and "1", so this query would hit if the id column
  // were indexed. The id can be read from a row but not searched for.
  Statement id_match(store.db,
                     "SELECT message_id FROM msg_fts WHERE msg_fts MATCH 'message_id:msg'");
  EXPECT_FALSE(id_match.next_row());
}

TEST(Schema, ReopeningAFileChangesNothing) {
  TempDir dir;
  std::string first;
  {
    Store store(dir.file("twice.db"));
    first = schema_dump(store.db);
  }
  // The first store was closed at the end of its block, so this one goes through the whole opening
  // again on a finished file.
  Store again(dir.file("twice.db"));
  EXPECT_EQ(again.store_error, "");
  EXPECT_EQ(schema_dump(again.db), first);
}

TEST(Schema, OldFileGainsExactlyTheMissingColumnsWithTheirDefaults) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  {
    std::ifstream in(std::string(ORVANE_TEST_DATA) + "/old_schema.sql");
    std::stringstream script;
    script << in.rdbuf();
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // The old file is built over a plain connection, so nothing of the current schema gets in
    // before the Store opens it.
    ASSERT_EQ(sqlite3_exec(raw, script.str().c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }

  struct Added {
    const char* table;
    const char* column;
    const char* type;
    // The default as table_info gives it, in SQL notation: an empty text default reads as two
    // quote characters, which tells it from a column with no default.
    const char* def;
  };
  const Added added[] = {
      {"accounts", "status_category", "TEXT", "''"},
      {"messages", "message_id", "TEXT", "''"},
      {"messages", "reply_to", "TEXT", "''"},
      {"messages", "auth_results", "TEXT", "''"},
      {"messages", "origin_agent", "TEXT", "''"},
      {"messages", "landed_at", "INTEGER", "0"},
      {"folders", "wm_uidnext", "INTEGER", "0"},
      {"folders", "wm_exists", "INTEGER", "0"},
      {"folders", "wm_modseq", "INTEGER", "0"},
      {"folders", "wm_condstore", "INTEGER", "0"},
      {"folders", "wm_qresync", "INTEGER", "0"},
      {"folders", "wm_valid", "INTEGER", "0"},
      {"accounts", "provider_profile", "TEXT", "''"},
      {"accounts", "dav_base_url", "TEXT", "''"},
      {"attachments", "oversize", "INTEGER", "0"},
      {"attachments", "content_id", "TEXT", "''"},
      {"accounts", "authorizing_deadline", "INTEGER", "0"},
      {"drafts", "extra_json", "TEXT", "''"},
      {"op_queue", "submission", "TEXT", "''"},
      {"messages", "origin", "TEXT", "'server'"},
      {"folders", "on_server", "INTEGER", "1"},
      {"folders", "selectable", "INTEGER", "1"},
      {"messages", "missed_reads", "INTEGER", "0"},
  };

  // Column counts before the upgrade, taken over a plain connection because opening a Store would
  // already add columns. The tables listed below must cover those named in the added list, since
  // the later comparison goes through this map.
  std::map<std::string, size_t> columns_before;
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    for (const char* t : {"accounts", "messages", "folders", "attachments", "drafts", "op_queue"}) {
      Statement st(raw, std::string("PRAGMA table_info(") + t + ")");
      while (st.next_row()) ++columns_before[t];
    }
    sqlite3_close(raw);
  }

  std::string dump;
  {
    Store store(path);
    ASSERT_EQ(store.store_error, "");
    std::map<std::string, size_t> gained;
    for (const Added& a : added) {
      ++gained[a.table];
      Statement st(store.db, std::string("PRAGMA table_info(") + a.table + ")");
      bool found = false;
      while (st.next_row()) {
        if (st.text(1) != a.column) continue;
        found = true;
        EXPECT_EQ(st.text(2), a.type) << a.column;
        EXPECT_EQ(st.text(4), a.def) << a.column;
      }
      EXPECT_TRUE(found) << a.table << "." << a.column;
    }
    for (const auto& [table, before] : columns_before) {
      Statement st(store.db, "PRAGMA table_info(" + table + ")");
      size_t after = 0;
      while (st.next_row()) ++after;
      // The loop above proves that each listed column exists; this count proves that no other came
      // along. The messages table stands in the list seven times, for instance, so it must have
      // exactly seven columns more than before.
      EXPECT_EQ(after, before + gained[table]) << table;
    }

    // The rows of the old release read the new columns' defaults.
    Account a;
    ASSERT_TRUE(store.get_account("acc-old", a));
    EXPECT_EQ(a.status, "connected");
    EXPECT_EQ(a.status_category, "");
    EXPECT_EQ(a.authorizing_deadline, 0);
    Folder f;
    ASSERT_TRUE(store.get_folder("acc-old", "INBOX", f));
    EXPECT_FALSE(f.wm_valid);
    EXPECT_EQ(f.wm_uidnext, 0);
    EXPECT_TRUE(f.on_server);  // until the next folder list says otherwise
    EXPECT_TRUE(f.selectable);
    Statement msg(store.db,
                  "SELECT message_id,landed_at,origin_agent FROM messages WHERE id='msg-old'");
    ASSERT_TRUE(msg.next_row());
    EXPECT_EQ(msg.text(0), "");
    EXPECT_EQ(msg.int64(1), 0);
    // A row written before the column existed reads the column's default, here an empty string and
    // not NULL.
    EXPECT_FALSE(msg.is_null(2));
    Statement att(store.db, "SELECT oversize,content_id FROM attachments WHERE id='att-old'");
    ASSERT_TRUE(att.next_row());
    EXPECT_EQ(att.int64(0), 0);
    EXPECT_FALSE(att.is_null(1));
    Statement draft(store.db, "SELECT extra_json FROM drafts WHERE id='dft-old'");
    ASSERT_TRUE(draft.next_row());
    EXPECT_FALSE(draft.is_null(0));
    // A send queued by the old release is still there to be sent.
    std::vector<QueueItem> queued = store.queue_claim_due(now_epoch(), 10);
    // Exactly one: the upgrade neither lost the queued send nor doubled it. The assertion also
    // guards the indexing below.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].id, "op-old");
    EXPECT_EQ(queued[0].kind, "send");
    EXPECT_EQ(queued[0].submission, "");

    EXPECT_EQ(names_of(store.db, kUserTables), kTables);
    EXPECT_EQ(names_of(store.db, kUserIndexes), kIndexes);
    dump = schema_dump(store.db);
  }
  Store again(path);
  EXPECT_EQ(schema_dump(again.db), dump);
}

// A file of an earlier release numbered the full-text rows of messages on
// their own and found them by message id through indexes of their own.
TEST(Schema, FullTextRowsOfAnOlderFileAreKeyedByTheirMessagesOnce) {
  TempDir dir;
  const std::string path = dir.file("rekey.db");
  std::vector<std::string> ids;
  {
    Store store(path);
    std::string err;
    Account a;
    a.id = "acc-1";
    a.email = "me@example.org";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    Folder f;
    f.account_id = "acc-1";
    f.path = "INBOX";
    ASSERT_TRUE(store.upsert_folder(f));
    // All three share the word "note", and each has a word of its own. The third holds a run of
    // Chinese characters without spaces, which the unicode61 tokenizer takes as one word.
    const char* const subjects[] = {"alpha note", "bravo note", "charlie 会议室 note"};
    for (int i = 0; i < 3; ++i) {
      Message m;
      m.account_id = "acc-1";
      m.folder_path = "INBOX";
      m.uid = i + 1;
      m.subject = subjects[i];
      m.date_iso = "2024-01-0" + std::to_string(i + 1) + "T00:00:00Z";
      std::string id;
      ASSERT_TRUE(store.upsert_message(m, &id));
      // The ids come from the store, so the old rows written below and the expected search results
      // are built from these.
      ids.push_back(id);
    }
    // The rows as the old release held them: in another order than the
    // messages, an outdated second row of one message, and a row whose
    // message is gone.
    ASSERT_TRUE(store.exec(
        "DELETE FROM store_meta WHERE key='msg_fts_keyed_by_message';"
        "CREATE TEMP TABLE saved AS SELECT message_id,subject,from_addr,to_addrs,body_text FROM "
        "msg_fts;"
        "DROP TABLE msg_fts;"
        "CREATE VIRTUAL TABLE msg_fts USING fts5(message_id UNINDEXED, subject, from_addr, "
        "to_addrs, body_text, tokenize='unicode61');"
        "CREATE INDEX idx_msg_fts_message ON msg_fts_content(c0);"
        "CREATE INDEX idx_msg_fts_rowid ON msg_fts_content(id, c0);"
        "CREATE INDEX idx_msg_search ON messages(id, account_id, date_epoch, folder_path);"
        "INSERT INTO msg_fts(message_id,subject) VALUES('msg-gone','gone note');"
        "INSERT INTO msg_fts(message_id,subject) VALUES('" +
            ids[1] +
            "','outdated');"
            "INSERT INTO msg_fts(message_id,subject,from_addr,to_addrs,body_text) SELECT "
            "message_id,subject,from_addr,to_addrs,body_text FROM saved ORDER BY message_id "
            "DESC;",
        err))
        << err;
  }

  std::string dump;
  {
    // Opening has to do the rekeying here, as the old file lacks the msg_fts_keyed_by_message
    // entry in store_meta that was deleted above.
    Store store(path);
    ASSERT_EQ(store.store_error, "");
    EXPECT_EQ(names_of(store.db, kUserIndexes), kIndexes);
    // The old table held five rows: one of a lost message, one outdated and the three saved ones.
    // One for each message remains.
    EXPECT_EQ(pragma_text(store.db, "SELECT COUNT(*) FROM msg_fts"), "3");
    // Counts the rows whose rowid and message id both belong to the same message. Three out of
    // three means that none kept its old number.
    EXPECT_EQ(pragma_text(store.db,
                          "SELECT COUNT(*) FROM msg_fts f JOIN messages m ON m.rowid=f.rowid AND "
                          "m.id=f.message_id"),
              "3");
    // The third search gives two characters of a three-character run, so matching whole words
    // alone would miss it. The last two words stood only in the rows that had to go, so they must
    // find nothing.
    const std::pair<const char*, std::set<std::string>> found[] = {
        {"alpha", {ids[0]}}, {"bravo", {ids[1]}},  {"会议", {ids[2]}},
        {"note", {ids[0], ids[1], ids[2]}},          {"outdated", {}}, {"gone", {}}};
    for (const auto& [word, want] : found) {
      // Starts at a value no search can count to, so a total left unwritten fails even where zero
      // is expected.
      int64_t total = -1;
      std::set<std::string> got;
      for (const Message& m : store.search("acc-1", word, "", "", "", 0, 0, 10, -1, 0, "", &total))
        got.insert(m.id);
      EXPECT_EQ(got, want) << word;
      EXPECT_EQ(total, static_cast<int64_t>(want.size())) << word;
    }
    dump = schema_dump(store.db);
  }
  // With the rekeying done, a further opening must leave the schema as it is.
  Store again(path);
  EXPECT_EQ(schema_dump(again.db), dump);
}

TEST(Schema, DeletingAnAccountCascadesToItsCollectionsButNotItsMessages) {
  TempDir dir;
  Store store(dir.file("fk.db"));
  std::string err;
  // Parents are inserted before their children, because foreign keys are checked as each statement
  // ends. Columns not named take their defaults.
  ASSERT_TRUE(store.exec(
      "INSERT INTO accounts(id,email) VALUES('acc-1','a@x');"
      "INSERT INTO folders(id,account_id,path) VALUES('fld-1','acc-1','INBOX');"
      "INSERT INTO calendars(id,account_id,path) VALUES('cal-1','acc-1','/cal/');"
      "INSERT INTO cal_events(id,calendar_id,account_id,icsuid) "
      "VALUES('evt-1','cal-1','acc-1','u1');"
      "INSERT INTO address_books(id,account_id,path) VALUES('book-1','acc-1','/book/');"
      "INSERT INTO contacts(id,book_id,account_id,uid) VALUES('ct-1','book-1','acc-1','c1');"
      "INSERT INTO messages(id,account_id,folder_path,uid) VALUES('msg-1','acc-1','INBOX',1);"
      "INSERT INTO attachments(id,message_id) VALUES('att-1','msg-1');",
      err))
      << err;
  ASSERT_TRUE(store.exec("DELETE FROM accounts WHERE id='acc-1'", err)) << err;
  for (const char* table : {"folders", "calendars", "cal_events", "address_books", "contacts"}) {
    EXPECT_EQ(pragma_text(store.db, (std::string("SELECT COUNT(*) FROM ") + table).c_str()), "0")
        << table;
  }
  // Messages do not hang on the account row, so the message stays, and its attachment stays with
  // it because its parent is the message.
  EXPECT_EQ(pragma_text(store.db, "SELECT COUNT(*) FROM messages"), "1");
  EXPECT_EQ(pragma_text(store.db, "SELECT COUNT(*) FROM attachments"), "1");

  // Children of missing parents are refused.
  EXPECT_FALSE(
      store.exec("INSERT INTO folders(id,account_id,path) VALUES('fld-2','acc-none','X')", err));
  EXPECT_FALSE(
      store.exec("INSERT INTO attachments(id,message_id) VALUES('att-2','msg-none')", err));
  // And a message's attachment rows go with it.
  ASSERT_TRUE(store.exec("DELETE FROM messages WHERE id='msg-1'", err));
  EXPECT_EQ(pragma_text(store.db, "SELECT COUNT(*) FROM attachments"), "0");
}

}  // namespace
}  // namespace orvane
