/*
 * Calls session_hello and session_status directly, with no socket between. The hello needs only
 * the request and answers with versions and capabilities or a refusal, while status reads an
 * Engine opened on a database in a temporary directory.
 */
#include "commands/session_commands.h"

#include <gtest/gtest.h>

#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

TEST(Hello, AnswersVersionsAndCapabilitiesInOrder) {
  json reply = session_hello("h1", json{{"cmd", "hello"}, {"ipc_version", "1.0"}});
  ASSERT_EQ(reply["ok"], true) << reply;
  EXPECT_EQ(reply["id"], "h1");
  // Comparing the serialized text pins the order of the capabilities along with their values.
  EXPECT_EQ(json_dump_safe(reply["result"]),
            R"({"capabilities":["imap_sync","smtp_send","queue","search_fts5","oauth2",)"
            R"("idle_fallback_poll","rebuild","drafts_store","bulk_import","folder_management",)"
            R"("calendar","carddav","async_sync","migration_import_v1","participant_index"],)"
            R"("engine_version":"0.2.0","ipc_version":"1.0"})");
}

TEST(Hello, RefusesAnyOtherOfferedVersion) {
  struct Case {
    json request;
    // What the refusal quotes as the client's version: empty when the field is absent, is a
    // number, or sits only inside "args".
    std::string offered;
  };
  // The version must match as a whole string, so "1.0.1" is refused although it begins with "1.0".
  const Case cases[] = {
      {json{{"cmd", "hello"}, {"ipc_version", "1.0.1"}}, "1.0.1"},
      {json{{"cmd", "hello"}, {"ipc_version", "2.0"}}, "2.0"},
      {json{{"cmd", "hello"}, {"ipc_version", 1.0}}, ""},
      {json{{"cmd", "hello"}, {"args", {{"ipc_version", "1.0"}}}}, ""},  // only inside "args"
      {json{{"cmd", "hello"}}, ""},
  };
  for (const Case& c : cases) {
    json reply = session_hello("h2", c.request);
    EXPECT_EQ(reply, Engine::fail("h2", "protocol",
                                  "IPC version mismatch: engine speaks 1.0, client offered '" +
                                      c.offered + "'; upgrade required",
                                  false, ""))
        << c.request;
  }
}

TEST(Status, ReportsHealthAndAccountsWithTheirLastSync) {
  // Declared before the engine so that it is destroyed after it, and the directory outlives the
  // open database.
  TempDir dir;
  Engine engine(dir.file("engine.db"));
  json empty = session_status(engine, "s1");
  EXPECT_EQ(empty, Engine::ok("s1", json{{"engine_version", "0.2.0"},
                                         {"ipc_version", "1.0"},
                                         {"healthy", true},
                                         {"store_upgrade_error", nullptr},
                                         {"accounts", json::array()}}));

  Account a;
  a.id = "acc-1";
  a.email = "one@example.org";
  std::string err;
  ASSERT_TRUE(engine.store.add_account(a, err)) << err;
  // Saved as JSON text, yet the reply below carries it as an object, not as a quoted string.
  engine.store.sync_state_save_last("acc-1", R"({"result":"succeeded"})");
  json reply = session_status(engine, "s2");
  ASSERT_EQ(reply["result"]["accounts"].size(), 1u);
  EXPECT_EQ(reply["result"]["accounts"][0]["id"], "acc-1");
  EXPECT_EQ(reply["result"]["accounts"][0]["last_sync"], (json{{"result", "succeeded"}}));
}

TEST(Status, UnusableDatabaseIsUnhealthyWithNoAccounts) {
  TempDir dir;
  // The directories above the file do not exist and SQLite creates none, so the database cannot be
  // opened.
  Engine engine(dir.file("missing/dir/engine.db"));
  json reply = session_status(engine, "s3");
  // The command still succeeds; the trouble shows only in "healthy", so a client must read that
  // field and not rely on "ok".
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["result"]["healthy"], false);
  EXPECT_EQ(reply["result"]["accounts"], json::array());
}

}  // namespace
}  // namespace orvane
