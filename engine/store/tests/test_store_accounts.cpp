/*
 * Exercises the account part of the store against a real database file and a real attachments
 * directory. Accounts are added, read back, updated and removed through the public store calls,
 * while count() and store.exec look at or prepare rows by plain SQL where the calls give no way
 * to. The fixture points ORVANE_ATTACHMENTS_DIR at a directory beside the database, so a removal
 * can be checked on disk as well as in the tables. The removal tests rest on seed_account, whose
 * derived row ids the later queries spell out again.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// The member initialisers run before SetUp, so the store is already open when the variable is set.
// TearDown unsets it because the environment belongs to the whole process and would otherwise
// reach the next test.
class AccountsTest : public testing::Test {
 protected:
  void SetUp() override {
    setenv("ORVANE_ATTACHMENTS_DIR", root.c_str(), 1);
    ASSERT_EQ(store.store_error, "");
  }
  void TearDown() override { unsetenv("ORVANE_ATTACHMENTS_DIR"); }

  // Gives -1 when the query yields no row. COUNT(*) yields a row even for an empty table, so -1
  // cannot be mistaken for a count of 0 in the checks below.
  int64_t count(const std::string& sql) {
    Statement st(store.db, sql);
    return st.next_row() ? st.int64(0) : -1;
  }

  // The order of these three matters: root and store take their paths from dir, so dir must be
  // built first. Destruction runs backwards, so the store goes before the directory that holds its
  // database.
  TempDir dir;
  std::string root = dir.file("attachments");
  Store store{dir.file("accounts.db")};
};

// Picks values that differ from what an empty column reads as, such as "Gesendet" where the
// fallback is "Sent". The two ports differ and so do the two TLS flags, so a mix-up between the
// IMAP and SMTP columns shows. The name holds non-ASCII text to check that its bytes survive
// storage.
Account full_account(const std::string& id) {
  Account a;
  a.id = id;
  a.email = "me@example.org";
  a.display_name = "我 Me";
  a.imap_host = "imap.example.org";
  a.smtp_host = "smtp.example.org";
  a.username = "me";
  a.auth_type = "oauth2";
  a.dav_base_url = "https://dav.example.org/";
  a.imap_port = 143;
  a.smtp_port = 587;
  a.imap_tls = false;
  a.smtp_tls = true;
  a.status = "connected";
  a.sent_folder = "Gesendet";
  a.trash_folder = "Papierkorb";
  a.token_endpoint = "https://auth.example.org/token";
  a.client_id = "client";
  a.oauth_scope = "mail";
  a.provider_profile = "generic";
  return a;
}

// Uses EXPECT, not ASSERT, so one run reports each differing field. Status reason, status category
// and the authorizing deadline are not compared, since full_account does not set them. A new
// setting needs a line here and a telling value in full_account.
void expect_same_settings(const Account& got, const Account& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.email, want.email);
  EXPECT_EQ(got.display_name, want.display_name);
  EXPECT_EQ(got.imap_host, want.imap_host);
  EXPECT_EQ(got.smtp_host, want.smtp_host);
  EXPECT_EQ(got.username, want.username);
  EXPECT_EQ(got.auth_type, want.auth_type);
  EXPECT_EQ(got.dav_base_url, want.dav_base_url);
  EXPECT_EQ(got.imap_port, want.imap_port);
  EXPECT_EQ(got.smtp_port, want.smtp_port);
  EXPECT_EQ(got.imap_tls, want.imap_tls);
  EXPECT_EQ(got.smtp_tls, want.smtp_tls);
  EXPECT_EQ(got.status, want.status);
  EXPECT_EQ(got.sent_folder, want.sent_folder);
  EXPECT_EQ(got.trash_folder, want.trash_folder);
  EXPECT_EQ(got.token_endpoint, want.token_endpoint);
  EXPECT_EQ(got.client_id, want.client_id);
  EXPECT_EQ(got.oauth_scope, want.oauth_scope);
  EXPECT_EQ(got.provider_profile, want.provider_profile);
}

TEST_F(AccountsTest, AddedAccountReadsBackFieldForFieldOldestFirst) {
  std::string err;
  Account a = full_account("acc-a");
  ASSERT_TRUE(store.add_account(a, err)) << err;
  Account b;
  b.id = "acc-b";
  b.email = "b@example.org";  // auth_type left empty: stored empty, not the column default
  ASSERT_TRUE(store.add_account(b, err)) << err;
  // Make the later account the older one.
  ASSERT_TRUE(store.exec("UPDATE accounts SET created_at=created_at-100 WHERE id='acc-b'", err));

  // Insertion order was acc-a, then acc-b. With its created_at moved back by 100, acc-b must come
  // first, which proves that the list sorts by time and not by insertion.
  std::vector<Account> list;
  ASSERT_TRUE(store.list_accounts(list, err));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "acc-b");
  EXPECT_EQ(list[0].auth_type, "");
  expect_same_settings(list[1], a);
  EXPECT_EQ(list[1].status_reason, "");
  EXPECT_EQ(list[1].status_category, "");
  EXPECT_EQ(list[1].authorizing_deadline, 0);

  Account got;
  ASSERT_TRUE(store.get_account("acc-a", got));
  expect_same_settings(got, a);
  // The record is filled beforehand so that the failed lookup can be seen to leave the caller's
  // object alone.
  Account untouched = full_account("sentinel");
  EXPECT_FALSE(store.get_account("ACC-A", untouched));  // ids match byte for byte
  EXPECT_EQ(untouched.id, "sentinel");
}

TEST_F(AccountsTest, NullColumnsReadAsTheAccountDefaults) {
  std::string err;
  // The NULLs are written out because a column left out of an INSERT takes the default of the
  // table. Only an explicit NULL reaches the substitution done when the row is read.
  ASSERT_TRUE(store.exec(
      "INSERT INTO "
      "accounts(id,email,auth_type,status,sent_folder,trash_folder,imap_port,smtp_port,imap_tls,"
      "smtp_tls,display_name,authorizing_deadline) "
      "VALUES('acc-n','n@x',NULL,NULL,NULL,NULL,NULL,NULL,NULL,"
      "NULL,NULL,NULL)",
      err))
      << err;
  Account a;
  ASSERT_TRUE(store.get_account("acc-n", a));
  EXPECT_EQ(a.auth_type, "password");
  EXPECT_EQ(a.status, "unconfigured");
  EXPECT_EQ(a.sent_folder, "Sent");
  EXPECT_EQ(a.trash_folder, "Trash");
  EXPECT_EQ(a.display_name, "");
  // Numbers and flags have no special fallback as the text columns above do: NULL reads as 0 for
  // both ports and as false for both TLS flags.
  EXPECT_EQ(a.imap_port, 0);
  EXPECT_EQ(a.smtp_port, 0);
  EXPECT_FALSE(a.imap_tls);
  EXPECT_FALSE(a.smtp_tls);
  EXPECT_EQ(a.authorizing_deadline, 0);
}

TEST_F(AccountsTest, DuplicateIdIsRefusedWithTheLibraryMessage) {
  std::string err;
  ASSERT_TRUE(store.add_account(full_account("acc-a"), err));
  EXPECT_FALSE(store.add_account(full_account("acc-a"), err));
  // Searches for SQLite's own message within err, so the store may put text around it. The table
  // and column in the message show that the id caused the refusal.
  EXPECT_NE(err.find("UNIQUE constraint failed: accounts.id"), std::string::npos) << err;
}

TEST_F(AccountsTest, UpdatesTouchOnlyTheirColumns) {
  std::string err;
  Account a = full_account("acc-a");
  ASSERT_TRUE(store.add_account(a, err));
  // Status and deadline get values of their own before the configuration update, so that an update
  // writing too many columns would visibly reset them.
  ASSERT_TRUE(store.set_account_status("acc-a", "error", "login refused", "auth"));
  ASSERT_TRUE(store.set_authorizing_deadline("acc-a", 1'900'000'000));

  Account config;  // a fresh record: its email, auth, status and folders must not be written
  config.id = "acc-a";
  config.display_name = "New name";
  config.imap_host = "imap2.example.org";
  config.imap_port = 994;
  config.smtp_port = 25;
  config.smtp_tls = false;
  config.username = "me2";
  config.token_endpoint = "t";
  config.client_id = "c";
  config.oauth_scope = "s";
  config.provider_profile = "p";
  config.dav_base_url = "d";
  ASSERT_TRUE(store.update_account_config(config, err)) << err;

  Account got;
  ASSERT_TRUE(store.get_account("acc-a", got));
  EXPECT_EQ(got.display_name, "New name");
  EXPECT_EQ(got.imap_host, "imap2.example.org");
  EXPECT_EQ(got.imap_port, 994);
  // config never sets imap_tls, so this true is the default of a fresh Account. It replaced the
  // false stored by full_account, which shows that the column was written.
  EXPECT_TRUE(got.imap_tls);
  // An empty field is written like the others and does not mean "keep the old value". A caller
  // must therefore fill in the whole configuration before update_account_config.
  EXPECT_EQ(got.smtp_host, "");
  EXPECT_EQ(got.smtp_port, 25);
  EXPECT_FALSE(got.smtp_tls);
  EXPECT_EQ(got.username, "me2");
  EXPECT_EQ(got.provider_profile, "p");
  EXPECT_EQ(got.dav_base_url, "d");
  EXPECT_EQ(got.email, a.email);
  EXPECT_EQ(got.auth_type, a.auth_type);
  EXPECT_EQ(got.status, "error");
  EXPECT_EQ(got.status_reason, "login refused");
  EXPECT_EQ(got.status_category, "auth");
  EXPECT_EQ(got.sent_folder, a.sent_folder);
  EXPECT_EQ(got.trash_folder, a.trash_folder);
  EXPECT_EQ(got.authorizing_deadline, 1'900'000'000);

  ASSERT_TRUE(store.set_account_identity("acc-a", "new@example.org", "new", err));
  ASSERT_TRUE(store.get_account("acc-a", got));
  EXPECT_EQ(got.email, "new@example.org");
  EXPECT_EQ(got.username, "new");

  // Updating an id without a row is not a failure and creates nothing.
  EXPECT_TRUE(store.set_account_status("acc-none", "error", "", ""));
  EXPECT_TRUE(store.set_account_identity("acc-none", "x", "y", err));
  EXPECT_TRUE(store.set_authorizing_deadline("acc-none", 1));
  EXPECT_EQ(store.list_accounts().size(), 1u);
}

// Rows for one account in every table that belongs to it, plus rows that
// outlive it by design (agent rows).
void seed_account(Store& store, const std::string& acc, const std::string& attachment_path) {
  // The ids are derived from the account id, so "acc-gone" gets message "msg-acc-gone" and event
  // "evt-acc-gone". The removal test builds the same ids in its queries, so change both together.
  // The values are pasted into the SQL unescaped, so they must not hold a single quote.
  const std::string m = "msg-" + acc, e = "evt-" + acc, b = "book-" + acc, c = "cal-" + acc,
                    s = "imp-" + acc;
  std::string err;
  Account a;
  a.id = acc;
  a.email = acc + "@example.org";
  // A failed ASSERT in a helper returns only from the helper. The test goes on, and its own row
  // counts then fail as well.
  ASSERT_TRUE(store.add_account(a, err)) << err;
  Folder f;
  f.account_id = acc;
  f.path = "INBOX";
  ASSERT_TRUE(store.upsert_folder(f));
  // Parents come before the rows that name them. For msg_fts the order is essential: its INSERT
  // selects from messages, so without the message it would add no row and report no error. It also
  // takes the message's rowid, which ties the two rows together.
  const std::string sql =
      "INSERT INTO messages(id,account_id,folder_path,uid) VALUES('" + m + "','" + acc +
      "','INBOX',1);"
      "INSERT INTO attachments(id,message_id,local_path) VALUES('att-" +
      acc + "','" + m + "','" + attachment_path +
      "');"
      "INSERT INTO msg_fts(rowid,message_id,subject) SELECT rowid,id,'hello' FROM messages "
      "WHERE id='" +
      m +
      "';"
      "INSERT INTO message_participants(message_id,account_id,participant) VALUES('" +
      m + "','" + acc +
      "','x@y');"
      "INSERT INTO op_queue(id,account_id,kind) VALUES('op-" +
      acc + "','" + acc +
      "','send');"
      "INSERT INTO calendars(id,account_id,path) VALUES('" +
      c + "','" + acc +
      "','/c/');"
      "INSERT INTO cal_events(id,calendar_id,account_id,icsuid) VALUES('" +
      e + "','" + c + "','" + acc +
      "','u');"
      "INSERT INTO cal_fts(event_id,title) VALUES('" +
      e +
      "','meeting');"
      "INSERT INTO drafts(id,account_id) VALUES('dft-" +
      acc + "','" + acc +
      "');"
      "INSERT INTO address_books(id,account_id,path) VALUES('" +
      b + "','" + acc +
      "','/b/');"
      "INSERT INTO contacts(id,book_id,account_id,uid) VALUES('ct-" +
      acc + "','" + b + "','" + acc +
      "','u');"
      "INSERT INTO import_sessions(id,account_id) VALUES('" +
      s + "','" + acc +
      "');"
      "INSERT INTO import_items(session_id,kind,ref) VALUES('" +
      s +
      "','message','r');"
      "INSERT INTO sync_state(account_id) VALUES('" +
      acc +
      "');"
      "INSERT INTO message_tags(message_id,tag) VALUES('" +
      m +
      "','work');"
      "INSERT INTO snoozes(message_id,account_id) VALUES('" +
      m + "','" + acc +
      "');"
      "INSERT INTO agent_grants(agent_id,account_id) VALUES('agt-1','" +
      acc + "');";
  ASSERT_TRUE(store.exec(sql, err)) << err;
}

TEST_F(AccountsTest, RemoveAccountEmptiesItsTablesAndFilesAndNothingElse) {
  // Two accounts are seeded alike. The second one catches a DELETE whose condition is too wide.
  for (const std::string acc : {"acc-gone", "acc-kept"}) {
    fs::create_directories(root + "/" + acc + "/msg-" + acc);
    std::string file = root + "/" + acc + "/msg-" + acc + "/0-a.txt";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // removal runs.
    std::ofstream(file) << "bytes";
    seed_account(store, acc, file);
  }
  ASSERT_TRUE(store.remove_account("acc-gone"));

  struct Owned {
    const char* table;
    const char* where;  // %s is the account id
  };
  // Tables without an account_id column are reached through the derived ids. A new table that
  // belongs to an account needs a row in seed_account and an entry here; without the row, the
  // check for acc-kept fails with 0 instead of 1.
  const Owned owned[] = {
      {"accounts", "id='%s'"},
      {"folders", "account_id='%s'"},
      {"messages", "account_id='%s'"},
      {"attachments", "message_id='msg-%s'"},
      {"msg_fts", "message_id='msg-%s'"},
      {"message_participants", "account_id='%s'"},
      {"op_queue", "account_id='%s'"},
      {"calendars", "account_id='%s'"},
      {"cal_events", "account_id='%s'"},
      {"cal_fts", "event_id='evt-%s'"},
      {"drafts", "account_id='%s'"},
      {"address_books", "account_id='%s'"},
      {"contacts", "account_id='%s'"},
      {"import_sessions", "account_id='%s'"},
      {"import_items", "session_id='imp-%s'"},
      {"sync_state", "account_id='%s'"},
      {"message_tags", "message_id='msg-%s'"},
      {"snoozes", "account_id='%s'"},
  };
  // Puts the account id in place of the two characters "%s": "message_id='msg-%s'" becomes
  // "message_id='msg-acc-gone'". Only the first "%s" is replaced, so a condition may hold just
  // one.
  auto rows = [&](const Owned& o, const std::string& acc) {
    std::string where = o.where;
    where.replace(where.find("%s"), 2, acc);
    return count(std::string("SELECT COUNT(*) FROM ") + o.table + " WHERE " + where);
  };
  for (const Owned& o : owned) {
    EXPECT_EQ(rows(o, "acc-gone"), 0) << o.table;
    EXPECT_EQ(rows(o, "acc-kept"), 1) << o.table;
  }
  // Agent grants belong to the agent and are revoked through it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agent_grants"), 2);

  EXPECT_FALSE(fs::exists(root + "/acc-gone"));
  EXPECT_TRUE(fs::exists(root + "/acc-kept/msg-acc-kept/0-a.txt"));
  EXPECT_TRUE(store.integrity_ok());
}

// A removal whose step is refused is undone whole: no message goes while
// its full-text row stays, and no file goes while its row stays.
TEST_F(AccountsTest, RemoveAccountWithARefusedStepKeepsEverything) {
  fs::create_directories(root + "/acc-gone/msg-acc-gone");
  const std::string file = root + "/acc-gone/msg-acc-gone/0-a.txt";
  std::ofstream(file) << "bytes";
  seed_account(store, "acc-gone", file);
  // Only one account is seeded, so each of these tables holds exactly one row and needs no
  // condition.
  const char* tables[] = {"accounts", "messages", "msg_fts", "attachments", "folders",
                          "import_sessions"};
  // The refusals hit at different depths: msg_fts_content is the table SQLite keeps behind the
  // full-text index, so that one fails inside the delete from msg_fts, while import_sessions is an
  // ordinary table.
  for (const char* refused : {"msg_fts_content", "import_sessions"}) {
    SCOPED_TRACE(refused);
    std::string err;
    // RAISE(ABORT) undoes only the statement that hit it and leaves earlier ones in the
    // transaction standing. The rows counted below are thus all present only if remove_account
    // rolls back itself.
    ASSERT_TRUE(store.exec(std::string("CREATE TEMP TRIGGER refuse BEFORE DELETE ON ") + refused +
                               " BEGIN SELECT RAISE(ABORT,'refused'); END",
                           err))
        << err;
    EXPECT_FALSE(store.remove_account("acc-gone"));
    for (const char* table : tables) {
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 1) << table;
    }
    EXPECT_TRUE(fs::exists(file));
    ASSERT_TRUE(store.exec("DROP TRIGGER refuse", err)) << err;
  }
  // The same store and account are used after two failed attempts, so this also shows that a
  // rollback leaves nothing behind that blocks a retry.
  EXPECT_TRUE(store.remove_account("acc-gone"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM msg_fts"), 0);
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(AccountsTest, RemoveAccountWithoutARowStillClearsItsDirectoryButNeverLeavesTheRoot) {
  fs::create_directories(root + "/acc-ghost/m");
  fs::create_directories(dir.file("victim"));
  // This is the name "../victim" folds to, with the slash turned into an underscore. The removal
  // should take this directory and leave the real victim beside the root.
  fs::create_directories(root + "/.._victim");
  std::ofstream(root + "/keep.txt") << "x";

  EXPECT_TRUE(store.remove_account("acc-ghost"));
  EXPECT_FALSE(fs::exists(root + "/acc-ghost"));

  // Hostile ids are folded into one harmless segment under the root.
  EXPECT_TRUE(store.remove_account("../victim"));
  EXPECT_TRUE(fs::exists(dir.file("victim")));
  EXPECT_FALSE(fs::exists(root + "/.._victim"));
  // The explicit length of 1 is needed: built from the literal alone, the string would end at the
  // NUL and have no characters. keep.txt lies directly in the root, so it would vanish if one of
  // these ids resolved to the root itself.
  for (const std::string& id : std::vector<std::string>{"..", ".", "", "/", std::string("\0", 1)})
    EXPECT_TRUE(store.remove_account(id));
  EXPECT_TRUE(fs::exists(root + "/keep.txt"));
}

}  // namespace
}  // namespace orvane
