// The account commands through the engine program's socket, and where an
// account's credentials may and may not go: two engines on one vault, two
// vaults on one keychain file, a keychain file named for one run, a
// password removed, a server on plain http elsewhere on the network, a
// server of old TLS, a host name no certificate can be checked against, a
// URL naming a user, a token naming a header, a link at the vault's lock
// file, a kill during a vault write; and removals and changes refused by a
// locked database or cut short by a kill.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "commands/tests/account_daemon.h"
#include "dav/tests/canned_http.h"
#include "dav/tests/radicale.h"
#include "peers/dav_fault_proxy.h"
#include "peers/imap_relay.h"
#include "peers/loopback_listener.h"
#include "peers/net_namespace.h"
#include "peers/oauth/refresh_count.h"
#include "peers/peers_env.h"
#include "store/base/ids.h"
#include "store/base/text.h"
#include "transport/credential_services.h"
#include "transport/system_keychain.h"

namespace orvane {
namespace {

// An account of the test IMAP and SMTP servers, with its password.
json alice_args() {
  return json{{"email", "alice@example.test"},
              {"display_name", "Alice"},
              {"imap_host", peers::value("IMAP_HOST")},
              {"imap_port", peers::port("IMAPS_PORT")},
              {"imap_tls", true},
              {"smtp_host", peers::value("SMTP_HOST")},
              {"smtp_port", peers::port("SMTPS_PORT")},
              {"smtp_tls", true},
              {"username", peers::value("IMAP_USER")},
              {"password", peers::value("IMAP_PASSWORD")},
              {"sent_folder", "Sent Items"},
              {"trash_folder", "Deleted"},
              {"provider_profile", "custom"},
              {"dav_base_url", "http://127.0.0.1:9/dav/"}};
}

TEST(AddAccount, StoresTheRowAndTheSecretAndAnnouncesIt) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json added = e.add_account(alice_args());
  std::string id = added.value("id", "");
  EXPECT_TRUE(id.starts_with("acc-")) << added;
  json expected{{"id", id},
                {"email", "alice@example.test"},
                {"display_name", "Alice"},
                {"imap_host", peers::value("IMAP_HOST")},
                {"imap_port", peers::port("IMAPS_PORT")},
                {"imap_tls", true},
                {"smtp_host", peers::value("SMTP_HOST")},
                {"smtp_port", peers::port("SMTPS_PORT")},
                {"smtp_tls", true},
                {"username", peers::value("IMAP_USER")},
                {"auth_type", "password"},
                {"status", "connected"},
                {"status_reason", ""},
                {"status_category", ""},
                {"sent_folder", "Sent Items"},
                {"trash_folder", "Deleted"},
                {"provider_profile", "custom"},
                {"dav_base_url", "http://127.0.0.1:9/dav/"},
                {"authorizing_deadline", 0}};
  EXPECT_EQ(added, expected);
  EXPECT_EQ(events_named(e.client(), "account_status"),
            (std::vector<json>{
                {{"account_id", id}, {"status", "connected"}, {"reason", "account_added"}}}));
  EXPECT_EQ(e.vault_item("orvane.password", id), peers::value("IMAP_PASSWORD"));

  expected["last_sync"] = nullptr;
  EXPECT_EQ(e.client().result("list_accounts"), (json{{"accounts", {expected}}}));
}

TEST(AddAccount, DefaultsAndTheStatusTheCredentialsChoose) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  struct Case {
    json args;
    std::string status;
    std::string username;
    int imap_port;
    std::vector<std::string> vault_items;  // service=value
  };
  const Case cases[] = {
      {json{{"email", "a@example.test"}}, "connected", "a@example.test", 993, {}},
      // A setting given as null takes its default.
      {json{{"email", "b@example.test"}, {"imap_port", nullptr}, {"smtp_port", nullptr}},
       "connected",
       "b@example.test",
       993,
       {}},
      {json{{"auth_type", "oauth2"}}, "needs_reauth", "", 993, {}},
      {json{{"auth_type", "oauth2"}, {"refresh_token", "r-1"}},
       "connected",
       "",
       993,
       {"orvane.refresh=r-1"}},
      // An empty refresh token is none, as in a token endpoint's answer.
      {json{{"auth_type", "oauth2"}, {"refresh_token", ""}}, "needs_reauth", "", 993, {}},
      {json{{"auth_type", "oauth2"},
            {"email", "c@example.test"},
            {"username", "c"},
            {"imap_port", 1993},
            {"password", "p-1"},
            {"access_token", "t-1"}},
       "connected",
       "c",
       1993,
       {"orvane.password=p-1", "orvane.access=t-1"}},
  };
  for (const Case& c : cases) {
    json added = e.add_account(c.args);
    std::string id = added.value("id", "");
    EXPECT_EQ(added["status"], c.status) << c.args;
    EXPECT_EQ(added["username"], c.username) << c.args;
    EXPECT_EQ(added["imap_port"], c.imap_port) << c.args;
    EXPECT_EQ(added["smtp_port"], 465) << c.args;
    EXPECT_EQ(added["auth_type"], js_value(c.args, "auth_type", "password")) << c.args;
    EXPECT_EQ(added["sent_folder"], "Sent");
    EXPECT_EQ(added["trash_folder"], "Trash");
    for (const std::string& item : c.vault_items) {
      auto eq = item.find('=');
      EXPECT_EQ(e.vault_item(item.substr(0, eq), id), item.substr(eq + 1)) << c.args;
    }
    std::optional<json> event = e.client().wait_event("account_status", 0);
    ASSERT_TRUE(event) << c.args;
    EXPECT_EQ((*event)["data"],
              (json{{"account_id", id}, {"status", c.status}, {"reason", "account_added"}}));
  }
}

TEST(AddAccount, ASettingOfTheWrongTypeFailsBeforeAnythingIsStored) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const struct {
    json args;
    const char* message;
  } refused[] = {
      {json{{"email", "a@example.test"}, {"password", "pw"}, {"imap_tls", "yes"}},
       "imap_tls must be a boolean"},
      {json{{"email", "a@example.test"}, {"password", "pw"}, {"smtp_tls", 1}},
       "smtp_tls must be a boolean"},
      {json{{"email", "a@example.test"}, {"password", "pw"}, {"imap_port", "1143"}},
       "imap_port must be an integer"},
      {json{{"email", "a@example.test"}, {"password", "pw"}, {"smtp_port", 70000.5}},
       "smtp_port must be an integer"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(e.client().call("add_account", r.args)["error"],
              refusal("protocol", r.message, false, ""))
        << r.args;
  }
  EXPECT_EQ(e.client().result("list_accounts"), (json{{"accounts", json::array()}}));
  EXPECT_EQ(e.vault_entries(), 0u);
  EXPECT_TRUE(events_named(e.client(), "account_status").empty());
}

TEST(AddAccount, RefusalsLeaveNothingBehind) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const struct {
    json args;
    const char* message;
  } refused[] = {
      {json::object(), "email is required"},
      {json{{"email", ""}, {"password", "pw"}}, "email is required"},
      {json{{"auth_type", "OAuth2"}}, "email is required"},
      {json{{"email", 5}}, "email must be a string"},
      {json{{"email", "a.example.test"}, {"password", "pw"}}, "email must be an e-mail address"},
      {json{{"email", "a@example.test"}, {"password", 1234}}, "password must be a string"},
      {json{{"email", "a@example.test"}, {"imap_port", 0}}, "imap_port out of range (1..65535)"},
      {json{{"email", "a@example.test"}, {"imap_port", -993}}, "imap_port out of range (1..65535)"},
      {json{{"email", "a@example.test"}, {"smtp_port", 65536}}, "smtp_port out of range (1..65535)"},
      // An empty access token would be no sign-in, reported as one.
      {json{{"auth_type", "oauth2"}, {"access_token", ""}}, "access_token must not be empty"},
      // A token is sent in a header line as it stands.
      {json{{"auth_type", "oauth2"}, {"access_token", "at\r\nX-Injected: 1"}},
       "access_token must not contain a control character"},
      {json{{"auth_type", "oauth2"}, {"refresh_token", "rt\nX-Injected: 1"}},
       "refresh_token must not contain a control character"},
      // The name goes into the From line of every message sent.
      {json{{"email", "a@example.test"}, {"display_name", "Ann\r\nBcc: x@example.test"}},
       "display_name must not contain a control character"},
      // A user or password in a URL would be stored and shown with it.
      {json{{"email", "a@example.test"}, {"dav_base_url", "http://alice:Secret@10.1.2.3/dav/"}},
       "dav_base_url must not hold a user name or password"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "https://alice@dav.example.test/"}},
       "dav_base_url must not hold a user name or password"},
      {json{{"auth_type", "oauth2"}, {"token_endpoint", "https://id:secret@auth.example.test/token"}},
       "token_endpoint must not hold a user name or password"},
      // As libcurl, which sends them, reads them.
      {json{{"email", "a@example.test"}, {"dav_base_url", "http:/alice:Secret@10.1.2.3/dav/"}},
       "dav_base_url must not hold a user name or password"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "http:///alice:Secret@10.1.2.3/dav/"}},
       "dav_base_url must not hold a user name or password"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "HTTPS:/alice:Secret@dav.example.test/"}},
       "dav_base_url must not hold a user name or password"},
      {json{{"auth_type", "oauth2"}, {"token_endpoint", "https:/id:secret@auth.example.test/token"}},
       "token_endpoint must not hold a user name or password"},
      // Only http and https, written out, with a host.
      {json{{"email", "a@example.test"}, {"dav_base_url", "//alice:Secret@dav.example.test/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "dav.example.test/dav/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "ftp://dav.example.test/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "https://dav.example.test/a b/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"email", "a@example.test"}, {"dav_base_url", "https:/dav.example.test/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"email", "a@example.test"}, {"dav_base_url", std::string("https://dav.example.test") + '\0' + "/"}},
       "dav_base_url must be an http or https URL"},
      {json{{"auth_type", "oauth2"}, {"token_endpoint", "file:///etc/passwd"}},
       "token_endpoint must be an http or https URL"},
      // A host name that would reach one server and have the certificate of
      // another checked, or none.
      {json{{"email", "a@example.test"}, {"imap_host", std::string("localhost") + '\0' + ".evil.example"}},
       "imap_host must not contain a control character or a space"},
      {json{{"email", "a@example.test"}, {"imap_host", "imap.example.test\r\n"}},
       "imap_host must not contain a control character or a space"},
      {json{{"email", "a@example.test"}, {"smtp_host", "smtp example.test"}},
       "smtp_host must not contain a control character or a space"},
      {json{{"email", "a@example.test"}, {"smtp_host", "smtp.example.test\x7f"}},
       "smtp_host must not contain a control character or a space"},
      // The address goes into the From line and the envelope as it is.
      {json{{"email", "a@example.test\r\nBcc: b@example.test"}}, "email must not contain a control character"},
      {json{{"email", std::string("a@example.test") + '\0'}}, "email must not contain a control character"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(e.client().call("add_account", r.args)["error"],
              refusal("protocol", r.message, false, ""))
        << r.args;
  }

  // A store that refuses the row: the credentials already stored go again.
  e.sql(
      "CREATE TRIGGER no_accounts BEFORE INSERT ON accounts "
      "BEGIN SELECT RAISE(ABORT, 'accounts are closed'); END;");
  json args{{"email", "a@example.test"},
            {"password", "pw"},
            {"access_token", "at"},
            {"refresh_token", "rt"}};
  EXPECT_EQ(e.client().call("add_account", args)["error"],
            refusal("local", "cannot store account: accounts are closed", true, ""));
  EXPECT_EQ(e.vault_entries(), 0u);
  e.sql("DROP TRIGGER no_accounts;");

  e.corrupt_vault();
  EXPECT_EQ(e.client().call("add_account", args)["error"],
            refusal("local",
                    std::string("cannot store credential in keychain: ") +
                        AccountDaemon::kCorruptVaultMessage,
                    false, ""));

  EXPECT_EQ(e.client().result("list_accounts"), (json{{"accounts", json::array()}}));
  EXPECT_TRUE(events_named(e.client(), "account_status").empty());
}

TEST(UpdateAccount, ChangesOnlyItsKeysIgnoresWrongTypesAndReconnects) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json added = e.add_account(json{{"email", "u@example.test"},
                                  {"auth_type", "oauth2"},
                                  {"token_endpoint", "http://127.0.0.1:9/token"},
                                  {"client_id", "cid"},
                                  {"password", "old-pw"}});
  std::string id = added["id"];
  ASSERT_EQ(added["status"], "needs_reauth");
  e.client().wait_event("account_status", 0);

  json updated = e.client().result("update_account",
                                   json{{"account_id", id},
                                        {"display_name", "New Name"},
                                        {"imap_host", "imap.example.test"},
                                        {"imap_port", 1993},
                                        {"imap_tls", false},
                                        {"smtp_host", "smtp.example.test"},
                                        {"token_endpoint", "http://127.0.0.1:9/token2"},
                                        {"client_id", "cid2"},
                                        {"oauth_scope", "mail"},
                                        {"dav_base_url", "https://dav.example.test/"},
                                        {"email", "other@example.test"},  // not changeable here
                                        {"auth_type", "password"},
                                        {"sent_folder", "Elsewhere"},
                                        {"trash_folder", "Bin"},
                                        {"provider_profile", "p2"},
                                        {"password", nullptr}});  // removes the password
  json expected = added;
  expected.update(json{{"display_name", "New Name"},
                       {"imap_host", "imap.example.test"},
                       {"imap_port", 1993},
                       {"imap_tls", false},
                       {"smtp_host", "smtp.example.test"},
                       {"dav_base_url", "https://dav.example.test/"},
                       {"status", "connected"}});
  EXPECT_EQ(updated, expected);
  EXPECT_EQ(
      e.column("SELECT token_endpoint || ' ' || client_id || ' ' || oauth_scope FROM accounts"),
      std::vector<std::string>{"http://127.0.0.1:9/token2 cid2 mail"});
  EXPECT_EQ(e.vault_item("orvane.password", id), "");
  EXPECT_EQ(events_named(e.client(), "account_status"),
            (std::vector<json>{
                {{"account_id", id}, {"status", "connected"}, {"reason", "account_updated"}}}));
  expected["last_sync"] = nullptr;
  EXPECT_EQ(e.client().result("list_accounts"), (json{{"accounts", {expected}}}));
}

TEST(UpdateAccount, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id = e.add_account(json{{"email", "u@example.test"}, {"password", "pw"}})["id"];
  EXPECT_EQ(e.client().call("update_account", json{{"account_id", "acc-none"}})["error"],
            refusal("local", "account not found", false, "acc-none"));
  EXPECT_EQ(e.client().call("update_account", json::object())["error"],
            refusal("protocol", "account_id required", false, ""));
  // A setting of the wrong type, or a port no connection can be made to,
  // changes nothing, the settings beside it included.
  const struct {
    const char* key;
    json value;
    const char* message;
  } mistyped[] = {
      {"smtp_port", "25", "smtp_port must be an integer"},
      {"smtp_port", 0, "smtp_port out of range (1..65535)"},
      {"imap_port", 65536, "imap_port out of range (1..65535)"},
      {"smtp_tls", "no", "smtp_tls must be a boolean"},
      {"username", 7, "username must be a string"},
      {"password", false, "password must be a string"},
      {"dav_base_url", "http://alice:Secret@10.1.2.3/dav/", "dav_base_url must not hold a user name or password"},
      {"token_endpoint", "https://id:secret@auth.example.test/token",
       "token_endpoint must not hold a user name or password"},
      {"dav_base_url", "http:///alice:Secret@10.1.2.3/dav/", "dav_base_url must not hold a user name or password"},
      {"token_endpoint", "//id:secret@auth.example.test/token", "token_endpoint must be an http or https URL"},
      {"imap_host", std::string("localhost") + '\0' + ".evil.example",
       "imap_host must not contain a control character or a space"},
      {"smtp_host", "smtp.example.test\n", "smtp_host must not contain a control character or a space"},
  };
  for (const auto& m : mistyped) {
    EXPECT_EQ(e.client().call("update_account", json{{"account_id", id},
                                                      {"display_name", "Not stored"},
                                                      {m.key, m.value}})["error"],
              refusal("protocol", m.message, false, id))
        << m.key;
  }
  EXPECT_EQ(e.client().call("update_account", json{{"account_id", id},
                                                    {"display_name", "Ann\nBcc: x@example.test"},
                                                    {"smtp_port", 587}})["error"],
            refusal("protocol", "display_name must not contain a control character", false, id));
  EXPECT_EQ(e.column("SELECT display_name || ' ' || smtp_port FROM accounts"),
            std::vector<std::string>{" 465"});
  EXPECT_EQ(e.vault_item("orvane.password", id), "pw");

  e.sql(
      "CREATE TRIGGER frozen BEFORE UPDATE OF display_name ON accounts "
      "BEGIN SELECT RAISE(ABORT, 'configuration is frozen'); END;");
  EXPECT_EQ(e.client().call("update_account", json{{"account_id", id}})["error"],
            refusal("local", "cannot update account: configuration is frozen", true, id));
  e.sql("DROP TRIGGER frozen; UPDATE accounts SET status='error';");

  // A vault that refuses the new password refuses the change: nothing
  // changes.
  e.corrupt_vault();
  EXPECT_EQ(e.client().call(
                "update_account",
                json{{"account_id", id}, {"display_name", "Kept"}, {"password", "pw2"}})["error"],
            refusal("local",
                    std::string("cannot store credential in keychain: ") +
                        AccountDaemon::kCorruptVaultMessage,
                    false, id));
  EXPECT_EQ(e.column("SELECT display_name || ' ' || status FROM accounts"),
            std::vector<std::string>{" error"});
  EXPECT_EQ(events_named(e.client(), "account_status").size(), 1u);  // account_added only
}

// The engine killed at moments drawn from a fixed seed while it changes an
// account's host and password together: after the next start the account
// has the host and the password of one change, the one before or the one
// asked for, never a new host with the old password; and nothing of a
// change is left waiting.
TEST(UpdateAccount, AKillDuringAChangeKeepsTheSettingsAndThePasswordTogether) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string id =
      e.add_account({{"email", "pair@example.test"}, {"imap_host", "host-0.example.test"}, {"password", "pw-0"}})
          .value("id", "");
  // Kills fall anywhere from the request to a while after its answer,
  // however fast this machine writes the vault and the store.
  const auto started = std::chrono::steady_clock::now();
  e.client().result("update_account", {{"account_id", id}, {"display_name", "Timed"}, {"password", "pw-0"}});
  const int answered_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count());
  std::mt19937 random(82);
  int kept = 0, changed = 0;
  for (int i = 1; i <= 16; ++i) {
    SCOPED_TRACE(i);
    IpcClient ipc(e.daemon().socket_path());
    ASSERT_TRUE(ipc.handshake(e.daemon().token()));
    ipc.send_json({{"id", "up"},
                   {"cmd", "update_account"},
                   {"args", {{"account_id", id},
                             {"imap_host", "host-" + std::to_string(i) + ".example.test"},
                             {"password", "pw-" + std::to_string(i)}}}});
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, answered_us * 3 / 2)(random)));
    e.daemon().stop();
    ASSERT_TRUE(e.restart());
    const std::vector<std::string> host = e.column("SELECT imap_host FROM accounts");
    ASSERT_EQ(host.size(), 1u);
    const std::string password = e.vault_item("orvane.password", id);
    ASSERT_TRUE(password.starts_with("pw-")) << password;
    EXPECT_EQ(host[0], "host-" + password.substr(3) + ".example.test");
    (password == "pw-" + std::to_string(i) ? changed : kept) += 1;
    EXPECT_EQ(e.vault_item("orvane.password_change", id), "");
    EXPECT_EQ(e.column("SELECT COUNT(*) FROM password_changes"), std::vector<std::string>{"0"});
  }
  std::printf("kills within %d us: %d kept the change before, %d the change asked for\n", answered_us * 3 / 2,
              kept, changed);
}

// What a kill in the middle of a password change can leave, as the next
// start meets it. A change the store took (its note stands, the new
// password waits in the vault) is finished: the waiting password takes the
// old one's place, or the password goes for a removal; until then the
// waiting password is the account's, and a sync signs in with it. A
// password left waiting without a note came with settings that were never
// stored: it goes, and the old password stays. One of an account this
// engine does not have is another engine's on a shared vault, and stays.
TEST(UpdateAccount, AChangeAKillCutShortIsFinishedOrUndoneAtTheNextStart) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string home = e.daemon().home();
  const std::string user = peers::value("IMAP_ANY_USER_PREFIX") + make_id("pair");
  const std::string right = peers::value("IMAP_ANY_USER_PASSWORD");
  auto add = [&](const std::string& name, const std::string& password) {
    return e.add_account({{"email", name + "@example.test"},
                          {"username", user},
                          {"password", password},
                          {"imap_host", peers::value("IMAP_HOST")},
                          {"imap_port", peers::port("IMAPS_PORT")}})
        .value("id", "");
  };
  const std::string taken = add("taken", "old-password"), removed = add("removed", "old-password"),
                    never = add("never", "old-password");
  e.sql("INSERT INTO password_changes(account_id, removal) VALUES('" + taken + "', 0), ('" + removed + "', 1);");
  set_vault_item_at(home, "orvane.password_change", taken, right);
  set_vault_item_at(home, "orvane.password_change", never, "never-stored");
  set_vault_item_at(home, "orvane.password_change", "acc-of-another-engine", "theirs");

  json receipt = e.client().result("start_sync", {{"account_id", taken}});
  EXPECT_EQ(wait_sync_finished(e.client(), receipt.value("op_id", ""))["result"], "succeeded");

  ASSERT_TRUE(e.restart());
  EXPECT_EQ(e.vault_item("orvane.password", taken), right);
  EXPECT_EQ(e.vault_item("orvane.password", removed), "");
  EXPECT_EQ(e.vault_item("orvane.password", never), "old-password");
  for (const std::string& id : {taken, removed, never}) EXPECT_EQ(e.vault_item("orvane.password_change", id), "");
  EXPECT_EQ(e.vault_item("orvane.password_change", "acc-of-another-engine"), "theirs");
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM password_changes"), std::vector<std::string>{"0"});
}

// A change whose new password the vault did not take in time (its write
// failed once the store had taken the settings) stands noted, the password
// waiting beside the old one. A second change that then fails, refused by
// the database or by the vault, leaves the first change's settings with
// the first change's password, now and after the next start.
TEST(UpdateAccount, AFailedChangeAfterAnUnfinishedOneKeepsThatOnesPassword) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string home = e.daemon().home();
  const std::string id =
      e.add_account({{"email", "two@example.test"}, {"imap_host", "host-0.example.test"}, {"password", "pw-0"}})
          .value("id", "");
  // What the first change left: its settings stored with the note, its
  // password waiting.
  auto first_change_unfinished = [&] {
    e.sql("UPDATE accounts SET imap_host='host-1.example.test';"
          "INSERT OR REPLACE INTO password_changes(account_id, removal) VALUES('" + id + "', 0);");
    set_vault_item_at(home, "orvane.password", id, "pw-0");
    set_vault_item_at(home, "orvane.password_change", id, "pw-1");
  };
  auto pair = [&] {
    return e.column("SELECT imap_host FROM accounts")[0] + " " + e.vault_item("orvane.password", id) + " " +
           e.vault_item("orvane.password_change", id);
  };
  const json second{{"account_id", id}, {"imap_host", "host-2.example.test"}, {"password", "pw-2"}};

  first_change_unfinished();
  e.sql("CREATE TRIGGER full BEFORE UPDATE OF imap_host ON accounts "
        "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;");
  EXPECT_EQ(e.client().call("update_account", second)["error"],
            refusal("local", "cannot update account: database or disk is full", true, id));
  e.sql("DROP TRIGGER full;");
  EXPECT_EQ(pair(), "host-1.example.test pw-1 ");
  ASSERT_TRUE(e.restart());
  EXPECT_EQ(pair(), "host-1.example.test pw-1 ");

  // The vault, unreadable, cannot finish the first change: the second is
  // refused before anything of it is staged.
  first_change_unfinished();
  const std::string lock = e.daemon().data_dir() + "/credentials.vault.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(home + "/elsewhere.lock", lock);
  EXPECT_EQ(e.client().call("update_account", second)["error"],
            refusal("local",
                    "cannot store credential in keychain: the account's earlier password change is not finished "
                    "yet (the vault did not take it)",
                    true, id));
  std::filesystem::remove(lock);
  EXPECT_EQ(pair(), "host-1.example.test pw-0 pw-1");
  ASSERT_TRUE(e.restart());
  EXPECT_EQ(pair(), "host-1.example.test pw-1 ");
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM password_changes"), std::vector<std::string>{"0"});

  // Once both have gone through, the second change stands whole.
  e.client().result("update_account", second);
  EXPECT_EQ(pair(), "host-2.example.test pw-2 ");
}

TEST(RemoveAccount, RemovesTheAccountItsSecretsAndGrantsAndAuditsIt) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  json both{{"auth_type", "oauth2"},
            {"email", "x@example.test"},
            {"password", "pw"},
            {"access_token", "at"},
            {"refresh_token", "rt"}};
  std::string id = e.add_account(both)["id"];
  std::string kept = e.add_account(both)["id"];
  for (const std::string& account : {id, kept}) {
    e.client().result(
        "oauth_complete",
        json{{"account_id", account}, {"client_secret", "cs"}, {"access_token", "at"}});
    e.sql("INSERT INTO agent_grants(agent_id, account_id, tier) VALUES('agt-1', '" + account +
          "', 'read');");
  }
  size_t items = e.vault_entries();

  EXPECT_EQ(e.client().result("remove_account", json{{"account_id", id}}), (json{{"removed", id}}));
  std::vector<json> statuses = events_named(e.client(), "account_status");
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(),
            (json{{"account_id", id}, {"status", "disabled"}, {"reason", "account_removed"}}));

  for (const char* service :
       {"orvane.password", "orvane.access", "orvane.refresh", "orvane.client_secret"}) {
    EXPECT_EQ(e.vault_item(service, id), "") << service;
    EXPECT_NE(e.vault_item(service, kept), "") << service;
  }
  // The access-token expiry goes with the token.
  EXPECT_EQ(e.vault_item("orvane.access_expiry", id), "");
  EXPECT_NE(e.vault_item("orvane.access_expiry", kept), "");
  EXPECT_EQ(e.vault_entries(), items - 5);
  EXPECT_EQ(e.column("SELECT account_id FROM agent_grants"), std::vector<std::string>{kept});
  EXPECT_EQ(
      e.column("SELECT account_id || ' ' || agent_id || ' ' || tool || ' ' || target || ' ' || "
               "result || ' ' || detail FROM agent_audit"),
      std::vector<std::string>{id +
                               "  __account_removed  ok grants invalidated on account removal"});
  json listed = e.client().result("list_accounts");
  ASSERT_EQ(listed["accounts"].size(), 1u);
  EXPECT_EQ(listed["accounts"][0]["id"], kept);
}

TEST(RemoveAccount, Refusals) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::string id = e.add_account(json{{"email", "r@example.test"}, {"password", "pw"}})["id"];
  EXPECT_EQ(e.client().call("remove_account", json{{"account_id", "acc-none"}})["error"],
            refusal("local", "account not found", false, "acc-none"));
  EXPECT_EQ(e.vault_item("orvane.password", id), "pw");

  // A store that keeps the account is no removal: the account stays listed
  // and a later try removes it.
  e.sql("CREATE TRIGGER kept BEFORE DELETE ON accounts BEGIN SELECT RAISE(ABORT, 'kept'); END;");
  EXPECT_EQ(e.client().call("remove_account", json{{"account_id", id}})["error"],
            refusal("local", "cannot remove account", true, id));
  EXPECT_EQ(e.client().result("list_accounts")["accounts"].size(), 1u);
  e.sql("DROP TRIGGER kept;");
  EXPECT_EQ(e.client().result("remove_account", json{{"account_id", id}}), (json{{"removed", id}}));
  EXPECT_EQ(e.client().result("list_accounts")["accounts"].size(), 0u);

  id = e.add_account(json{{"email", "s@example.test"}, {"password", "pw"}})["id"];
  e.corrupt_vault();
  EXPECT_EQ(e.client().call("remove_account", json{{"account_id", id}})["error"],
            refusal("local",
                    std::string("cannot delete credential from keychain: ") +
                        AccountDaemon::kCorruptVaultMessage,
                    true, id));
  EXPECT_EQ(e.client().result("list_accounts")["accounts"].size(), 1u);
}

// The secrets of an account, by service, as its vault holds them (an
// empty text for none).
std::vector<std::string> account_secrets(AccountDaemon& e, const std::string& id) {
  std::vector<std::string> out;
  for (const char* service : kAccountServices) out.push_back(e.vault_item(service, id));
  return out;
}
const std::vector<std::string> kNoSecrets(std::size(kAccountServices), "");

// Another program holding the database's write lock keeps the store from
// taking a removal or a change of settings: the command is refused, and
// refused whole. The vault keeps every secret of the account, the old
// password included; once the lock is let go, the same calls go through.
TEST(RemoveAccount, RefusedWhileTheDatabaseIsLockedItChangesNothing) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string id = e.add_account({{"auth_type", "oauth2"},
                                        {"email", "locked@example.test"},
                                        {"password", "old-password"},
                                        {"access_token", "at"},
                                        {"refresh_token", "rt"}})
                             .value("id", "");
  const std::vector<std::string> secrets = account_secrets(e, id);
  ASSERT_EQ(secrets[0], "old-password");
  forget_events(e.client());

  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(e.daemon().db_path().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_EQ(e.client().call("remove_account", {{"account_id", id}})["error"],
            refusal("local", "cannot remove account", true, id));
  EXPECT_EQ(e.client().call("update_account", {{"account_id", id}, {"password", "new-password"}})["error"],
            refusal("local", "cannot update account: database is locked", true, id));
  EXPECT_EQ(account_secrets(e, id), secrets);
  EXPECT_TRUE(events_named(e.client(), "account_status").empty());
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_EQ(e.client().result("list_accounts")["accounts"][0]["status"], "connected");
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM pending_credentials"), std::vector<std::string>{"0"});

  EXPECT_EQ(e.client().result("update_account", {{"account_id", id}, {"password", "new-password"}})["status"],
            "connected");
  EXPECT_EQ(e.vault_item("orvane.password", id), "new-password");
  EXPECT_EQ(e.client().result("remove_account", {{"account_id", id}}), (json{{"removed", id}}));
  EXPECT_EQ(account_secrets(e, id), kNoSecrets);
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM pending_credentials"), std::vector<std::string>{"0"});
}

// The engine killed while it removes accounts, at moments drawn from a
// fixed seed: after the next start an account is either there with every
// secret it had, or gone with all of them. A removal the kill cut short
// after the store had taken it is finished by that start.
TEST(RemoveAccount, AKillDuringARemovalLeavesTheAccountWholeOrGone) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::mt19937 random(74);
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::string>> secrets;
  for (int i = 0; i < 12; ++i) {
    ids.push_back(e.add_account({{"auth_type", "oauth2"},
                                 {"email", "kill-" + std::to_string(i) + "@example.test"},
                                 {"password", "pw-" + std::to_string(i)},
                                 {"access_token", "at-" + std::to_string(i)},
                                 {"refresh_token", "rt-" + std::to_string(i)}})
                      .value("id", ""));
    secrets[ids.back()] = account_secrets(e, ids.back());
  }
  for (const std::string& id : ids) {
    IpcClient ipc(e.daemon().socket_path());
    ASSERT_TRUE(ipc.handshake(e.daemon().token()));
    ipc.send_json({{"id", "rm"}, {"cmd", "remove_account"}, {"args", {{"account_id", id}}}});
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    e.daemon().stop();
    ASSERT_TRUE(e.restart());
  }
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const bool listed = !e.column("SELECT id FROM accounts WHERE id='" + id + "'").empty();
    EXPECT_EQ(account_secrets(e, id), listed ? secrets[id] : kNoSecrets);
  }
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM pending_credentials"), std::vector<std::string>{"0"});
}

TEST(ListAccounts, EmptyStoreAndUnreadableStore) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  EXPECT_EQ(e.client().result("list_accounts"), (json{{"accounts", json::array()}}));
  e.sql("ALTER TABLE accounts RENAME TO accounts_elsewhere;");
  EXPECT_EQ(
      e.client().call("list_accounts")["error"],
      refusal("store_unavailable", "account store unavailable: no such table: accounts", true, ""));
}

// No credential given to or obtained by the engine is written anywhere but
// its vault: not in a reply, an event, a line of its output or its database.
TEST(Credentials, StayInTheVault) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::vector<json> replies;
  auto call = [&](const std::string& cmd, const json& args) {
    replies.push_back(e.client().call(cmd, args));
    return replies.back().value("result", json());
  };
  const std::string token_url = peers::value("OAUTH_TOKEN_URL");

  std::string alice = call("add_account", alice_args()).value("id", "");
  call("update_account", json{{"account_id", alice}, {"password", "second-password-4e1f"}});

  std::string signed_in =
      call("add_account", json{{"auth_type", "oauth2"},
                               {"token_endpoint", token_url},
                               {"client_id", peers::value("OAUTH_CONFIDENTIAL_CLIENT_ID")}})
          .value("id", "");
  call("oauth_begin", json{{"account_id", signed_in},
                           {"authorize_endpoint", "https://auth.test/a"},
                           {"code_challenge", "challenge-0a7c"},
                           {"state", "state-2b8d"}});
  call("oauth_complete", json{{"account_id", signed_in},
                              {"code", peers::value("OAUTH_CODE")},
                              {"redirect_uri", peers::value("OAUTH_REDIRECT_URI")},
                              {"code_verifier", peers::value("OAUTH_CODE_VERIFIER")},
                              {"client_secret", peers::value("OAUTH_CLIENT_SECRET")}});
  ASSERT_EQ(e.vault_item("orvane.access", signed_in),
            peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth");

  std::string given = call("add_account", json{{"auth_type", "oauth2"},
                                               {"email", "given@example.test"},
                                               {"token_endpoint", token_url},
                                               {"client_id", peers::value("OAUTH_CLIENT_ID")},
                                               {"access_token", "direct-access-7f3a"},
                                               {"refresh_token", "direct-refresh-9c1e"}})
                          .value("id", "");
  call("oauth_complete", json{{"account_id", given},
                              {"access_token", "completed-access-5d2b"},
                              {"refresh_token", "completed-refresh-8e4f"},
                              {"password", "oauth-password-3a6c"}});
  call("oauth_begin", json{{"account_id", given}, {"authorize_endpoint", "https://auth.test/a"}});
  call("oauth_complete", json{{"account_id", given}, {"code", "wrong-code-1b9d"}});
  call("list_accounts", json::object());
  call("status", json::object());
  e.client().drain(200);

  const std::vector<std::string> secrets = {peers::value("IMAP_PASSWORD"),
                                            "second-password-4e1f",
                                            peers::value("OAUTH_CODE"),
                                            peers::value("OAUTH_CODE_VERIFIER"),
                                            peers::value("OAUTH_CLIENT_SECRET"),
                                            peers::value("OAUTH_TOKEN_PREFIX") + "t-oauth",
                                            "refresh-t-oauth",
                                            "direct-access-7f3a",
                                            "direct-refresh-9c1e",
                                            "completed-access-5d2b",
                                            "completed-refresh-8e4f",
                                            "oauth-password-3a6c",
                                            "wrong-code-1b9d"};
  std::string replies_text;
  for (const json& r : replies) replies_text += r.dump() + "\n";
  std::string events_text;
  for (const json& ev : e.client().events()) events_text += ev.dump() + "\n";
  const struct {
    const char* where;
    std::string text;
  } places[] = {
      {"replies", replies_text},
      {"events", events_text},
      {"engine output", e.daemon().stderr_text()},
      {"database", EngineDaemon::read_text(e.daemon().db_path())},
      {"database log", EngineDaemon::read_text(e.daemon().db_path() + "-wal")},
  };
  EXPECT_NE(events_text.find("account_added"), std::string::npos);
  EXPECT_NE(places[4].text.size(), 0u);  // the rows are still in the log
  for (const auto& place : places) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(place.text.find(secret), std::string::npos) << secret << " in " << place.where;
    }
  }
}

// Whether a request a test server received carried credentials.
bool has_authorization(const std::string& request) {
  return ascii_lower(request).find("authorization:") != std::string::npos;
}

// The error message of a calendar sync of the account that must fail.
std::string failed_calendar_sync(EngineClient& client, const std::string& account_id) {
  json receipt = client.result("sync_calendars", {{"account_id", account_id}});
  json done = wait_sync_finished(client, receipt.value("op_id", ""));
  EXPECT_EQ(done["result"], "failed") << done;
  return done["error"].value("message", "");
}

// Two engines on one vault (as two databases under one home have), adding
// accounts at once: every password either acknowledged is in the vault.
TEST(Credentials, TwoEnginesOnOneVaultLoseNoneTheyAcknowledged) {
  TempDir shared;
  const std::string vault = shared.file("credentials.vault");
  TempDir homes[2];
  std::vector<std::unique_ptr<EngineDaemon>> engines;
  for (TempDir& home : homes) {
    engines.push_back(std::make_unique<EngineDaemon>(
        home.path(), std::vector<std::string>{}, std::map<std::string, std::string>{{"ORVANE_VAULT_FILE", vault}}));
    ASSERT_TRUE(engines.back()->start());
  }
  constexpr int kClientsPerEngine = 3;
  constexpr int kAccountsPerClient = 12;
  std::mutex mutex;
  std::map<std::string, std::string> acknowledged;  // account id -> password
  std::vector<json> refused;
  std::vector<std::thread> clients;
  for (size_t engine = 0; engine < engines.size(); ++engine) {
    for (int c = 0; c < kClientsPerEngine; ++c) {
      clients.emplace_back([&, engine, c] {
        EngineClient client(*engines[engine]);
        for (int i = 0; i < kAccountsPerClient; ++i) {
          const std::string name = "u" + std::to_string(engine) + "-" + std::to_string(c) + "-" + std::to_string(i);
          json reply =
              client.call("add_account", {{"email", name + "@example.test"}, {"password", "pw-" + name}});
          std::lock_guard lock(mutex);
          if (reply.value("ok", false)) {
            acknowledged[reply["result"].value("id", "")] = "pw-" + name;
          } else {
            refused.push_back(reply);
          }
        }
      });
    }
  }
  for (std::thread& client : clients) client.join();
  EXPECT_TRUE(refused.empty()) << refused.size() << " refused, the first: " << refused.front();
  EXPECT_EQ(acknowledged.size(), engines.size() * kClientsPerEngine * kAccountsPerClient);

  setenv("ORVANE_VAULT_FILE", vault.c_str(), 1);
  unsetenv("ORVANE_KEYCHAIN_FILE");
  std::vector<std::string> lost;
  for (const auto& [id, password] : acknowledged) {
    std::string secret;
    KcResult r = keychain_get("orvane.password", id, secret);
    if (!r.ok || secret != password) lost.push_back(id + ": " + (r.ok ? "another secret" : r.message));
  }
  unsetenv("ORVANE_VAULT_FILE");
  EXPECT_TRUE(lost.empty()) << lost.size() << " lost, the first: " << lost.front();
}

// ORVANE_KEYCHAIN_FILE named for one run copies the master key into that
// keychain file and keeps the key file: the runs after it, without the
// variable, read and write the vault as before.
TEST(Credentials, AKeychainFileNamedForOneRunLeavesTheKeyFile) {
  TempDir home;
  const std::string keychain = home.file("one-run.keychain");
  ASSERT_EQ(system_keychain_create(keychain), 0);
  const std::string key_file = home.file(".orvane/credentials.vault.key");
  const std::map<std::string, std::string> runs[] = {{}, {{"ORVANE_KEYCHAIN_FILE", keychain}}, {}};
  std::map<std::string, std::string> stored;  // account id -> password
  for (size_t run = 0; run < std::size(runs); ++run) {
    EngineDaemon daemon(home.path(), {}, runs[run]);
    ASSERT_TRUE(daemon.start());
    EngineClient client(daemon);
    const std::string password = "pw-run-" + std::to_string(run);
    json reply = client.call("add_account", {{"email", "run" + std::to_string(run) + "@example.test"},
                                             {"password", password}});
    ASSERT_EQ(reply.value("ok", false), true) << "run " << run << ": " << reply;
    stored[reply["result"].value("id", "")] = password;
    EXPECT_TRUE(std::filesystem::exists(key_file)) << "run " << run;
  }
  for (const auto& [id, password] : stored) EXPECT_EQ(vault_item_at(home.path(), "orvane.password", id), password);

  // Without the key file and the keychain file, nothing can read the vault:
  // the refusal names where the key was looked for.
  std::filesystem::remove(key_file);
  EngineDaemon daemon(home.path());
  ASSERT_TRUE(daemon.start());
  EngineClient client(daemon);
  EXPECT_EQ(client.call("add_account", {{"email", "late@example.test"}, {"password", "pw"}})["error"],
            refusal("local",
                    "cannot store credential in keychain: keychain vault: vault " + home.path() +
                        "/.orvane/credentials.vault contains entries but no master key was found in the login "
                        "keychain (ORVANE_KEYCHAIN_FILE names no keychain file) or the vault key file " +
                        key_file +
                        " -- refusing to generate a replacement key (every stored credential would become "
                        "unreadable)",
                    false, ""));
}

// A password removed, or replaced while the vault cannot take the new one,
// is never sent again: the calendar sync that follows fails without it.
TEST(Credentials, ARemovedOrReplacedPasswordIsNeverSentAgain) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  testing::CannedHttp server({testing::http_reply(401), testing::http_reply(401)});
  auto add = [&](const std::string& name) {
    return e.add_account({{"email", name + "@example.test"},
                          {"password", name + "-password-51c2"},
                          {"dav_base_url", server.url() + "/dav/"}})
        .value("id", "");
  };
  const std::string removed = add("removed");
  e.client().result("update_account", {{"account_id", removed}, {"password", nullptr}});
  EXPECT_EQ(failed_calendar_sync(e.client(), removed), "no credential stored for account");

  const std::string replaced = add("replaced");
  e.corrupt_vault();
  const std::string unreadable = AccountDaemon::kCorruptVaultMessage;
  EXPECT_EQ(e.client().call("update_account", {{"account_id", replaced}, {"password", "new-password"}})["error"],
            refusal("local", "cannot store credential in keychain: " + unreadable, false, replaced));
  EXPECT_EQ(failed_calendar_sync(e.client(), replaced), "credential store read failed: " + unreadable);
  for (const std::string& request : server.requests()) EXPECT_FALSE(has_authorization(request)) << request;
}

// Whether pred comes true within ms (polled).
bool within(int ms, const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A latch a peer waits on while the test changes things: the peer says it
// is holding, and waits until the test lets go (a minute at most).
class Latch {
 public:
  void hold() {
    std::unique_lock lock(mutex_);
    holding_ = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
  }
  bool wait_holding() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(1), [this] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  bool released_ = false;
};

// The data of the sync_finished of another operation of account than
// op_id, once it has come.
json next_sync_finished(EngineClient& client, const std::string& account_id, const std::string& op_id) {
  std::optional<json> e = client.wait_event("sync_finished", 120000, [&](const json& d) {
    return d.value("account_id", "") == account_id && d.value("op_id", "") != op_id;
  });
  EXPECT_TRUE(e) << "no sync followed " << op_id;
  return e ? (*e)["data"] : json();
}

// The answer to a send as the item stands once no queue pass works on it:
// the engine's own pass may take the item first, and the send then
// answers "processing".
json sent_once_idle(EngineClient& client, const json& args) {
  const json answered = client.result("send", args);
  if (answered.value("status", "") != "processing") return answered;
  return queue_item_once_idle(client, answered.value("queue_id", ""));
}

// A server slow to refuse a login (Dovecot waits seconds before each
// refusal), and meanwhile update_account gives the account another server
// and the password for it. The password goes to that server alone: the
// run on the old server ends "preempted", superseded by the new settings,
// with nothing more sent to the old server, and a sync on the new settings
// follows at once and signs in there.
TEST(Credentials, ANewPasswordGivenWithANewImapServerGoesOnlyToIt) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string user = peers::value("IMAP_ANY_USER_PREFIX") + make_id("moved");
  const std::string right = peers::value("IMAP_ANY_USER_PASSWORD");
  Latch refusal_held;
  // The old server: Dovecot, its refusal of the login held back.
  ImapRelay old_server({.before_answer = [&](const std::string& command, const std::string& line) {
    if (command.find(" LOGIN ") != std::string::npos && line.find(" NO ") != std::string::npos)
      refusal_held.hold();
  }});
  ImapRelay new_server;
  const std::string id = e.add_account({{"email", user + "@example.test"},
                                        {"username", user},
                                        {"password", "the-old-wrong-password"},
                                        {"imap_host", "127.0.0.1"},
                                        {"imap_port", old_server.port()},
                                        {"imap_tls", false}})
                             .value("id", "");
  const std::string op = e.client().result("start_sync", {{"account_id", id}}).value("op_id", "");
  ASSERT_TRUE(refusal_held.wait_holding());
  e.client().result("update_account", {{"account_id", id}, {"imap_port", new_server.port()}, {"password", right}});
  refusal_held.release();

  json first = wait_sync_finished(e.client(), op);
  EXPECT_EQ(first["result"], "preempted") << first;
  EXPECT_EQ(first["error"], refusal("local", "superseded by the account's new settings", false, id));
  json next = next_sync_finished(e.client(), id, op);
  EXPECT_EQ(next["result"], "succeeded") << next;
  EXPECT_EQ(next["trigger"], "command");

  EXPECT_EQ(old_server.count_client_lines("LOGIN"), 1);
  EXPECT_EQ(old_server.count_client_lines(right), 0);
  EXPECT_GE(new_server.count_client_lines(right), 1);
  json accounts = e.client().result("list_accounts")["accounts"];
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]["status"], "connected");
}

// The same for calendars and contacts: a server slow to answer 401 to the
// old password, and the account given another DAV URL and the password
// for it meanwhile. The old server gets no request after its refusal, the
// new one gets the password.
TEST(Credentials, ANewPasswordGivenWithANewDavServerGoesOnlyToIt) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const int radicale = std::atoi(testing::radicale_url().substr(testing::radicale_url().rfind(':') + 1).c_str());
  for (const char* cmd : {"sync_calendars", "sync_contacts"}) {
    SCOPED_TRACE(cmd);
    const testing::RadicaleUser user = testing::radicale_own_user("moved");
    peers::DavFaultProxy old_server(radicale);
    old_server.add({.fault = peers::DavFaultProxy::Fault::hold, .status = 401});
    peers::DavFaultProxy new_server(radicale);
    const std::string id = e.add_dav_account(user.name, "the-old-wrong-password", old_server.url() + user.home());
    forget_events(e.client());
    const std::string op = e.client().result(cmd, {{"account_id", id}}).value("op_id", "");
    ASSERT_TRUE(within(60000, [&] { return old_server.held() == 1; }));
    e.client().result("update_account", {{"account_id", id},
                                         {"dav_base_url", new_server.url() + user.home()},
                                         {"password", user.password}});
    old_server.release();

    json first = wait_sync_finished(e.client(), op);
    EXPECT_EQ(first["result"], "preempted") << first;
    EXPECT_EQ(first["error"], refusal("local", "superseded by the account's new settings", false, id));
    json next = next_sync_finished(e.client(), id, op);
    EXPECT_EQ(next["result"], "succeeded") << next;

    const std::string given = "Basic " + base64_encode(user.name + ":" + user.password);
    const std::vector<std::string> old_credentials = old_server.authorizations();
    EXPECT_EQ(old_credentials.size(), 1u);
    for (const std::string& sent : old_credentials) EXPECT_NE(sent, given);
    const std::vector<std::string> new_credentials = new_server.authorizations();
    EXPECT_NE(std::find(new_credentials.begin(), new_credentials.end(), given), new_credentials.end());
  }
}

// The messages the harness's submission server accepted for rcpt: the
// records it keeps of them (see smtpd.py).
std::vector<json> accepted_for(const std::string& rcpt) {
  std::vector<json> out;
  for (const auto& entry : std::filesystem::directory_iterator(peers::value("SMTP_RECEIVED_DIR"))) {
    if (entry.path().extension() != ".json") continue;
    json meta = json::parse(EngineDaemon::read_text(entry.path()), nullptr, false);
    for (const json& r : js_value<json>(meta, "rcpt_tos", json::array()))
      if (r == rcpt) out.push_back(meta);
  }
  return out;
}

// The same for a send: the old submission server slow to refuse the
// password (a relay holds its 535), and meanwhile the account given
// another server and the password for it. The old server's refusal fails
// nothing: the old server gets no second sign-in and nothing of the new
// password, in any of the forms a sign-in carries it, and the message
// goes out through the new server, signed in there.
TEST(Credentials, ANewPasswordGivenWithANewSmtpServerGoesOnlyToIt) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string user = peers::value("IMAP_ANY_USER_PREFIX") + make_id("sender");
  const std::string right = peers::value("IMAP_ANY_USER_PASSWORD");
  const int smtp = peers::port("SMTP_PORT_PLAIN");
  Latch refusal_held;
  ImapRelay old_server({.before_answer =
                            [&](const std::string&, const std::string& line) {
                              if (line.starts_with("535")) refusal_held.hold();
                            },
                        .target_port = smtp});
  const std::string id = e.add_account({{"email", user + "@example.test"},
                                        {"username", user},
                                        {"password", "the-old-wrong-password"},
                                        {"smtp_host", "127.0.0.1"},
                                        {"smtp_port", old_server.port()},
                                        {"smtp_tls", false}})
                             .value("id", "");
  const std::string rcpt = make_id("to") + "@example.test";
  json sent;
  std::thread sender([&] {
    EngineClient client(e.daemon());
    sent = client.call("send", {{"account_id", id}, {"to", rcpt}, {"subject", "moved"}}, 90000);
  });
  const bool held = refusal_held.wait_holding();
  if (held) e.client().result("update_account", {{"account_id", id}, {"smtp_port", smtp}, {"password", right}});
  refusal_held.release();
  sender.join();
  ASSERT_TRUE(held);
  ASSERT_EQ(sent.value("ok", false), true) << sent;
  EXPECT_NE(sent["result"].value("status", ""), "failed") << sent;
  const std::string queue_id = sent["result"].value("queue_id", "");
  EXPECT_TRUE(e.client().wait_event("queue_changed", 90000, [&](const json& d) {
    return d.value("queue_id", "") == queue_id && d.value("status", "") == "done";
  })) << queue_item_once_idle(e.client(), queue_id);

  const std::vector<json> accepted = accepted_for(rcpt);
  ASSERT_EQ(accepted.size(), 1u);
  EXPECT_EQ(accepted[0]["auth_user"], user);
  EXPECT_EQ(old_server.count_client_lines("AUTH"), 1);
  for (const std::string& form : {right, base64_encode(right), base64_encode(std::string(1, '\0') + user +
                                                                                std::string(1, '\0') + right)})
    EXPECT_EQ(old_server.count_client_lines(form), 0) << form;
  EXPECT_EQ(e.client().result("list_accounts")["accounts"][0]["status"], "connected");
}

// A server that echoes the password in its refusal of the login: the
// account's status reason and its sync record, which clients show, hold
// "***" in its place.
TEST(Credentials, AnEchoedPasswordIsNotKeptInTheStatusOrTheSyncRecord) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  ImapRelay echoing({.answer = [](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    if (line.find(" LOGIN ") == std::string::npos) return "";
    return tag + " NO [AUTHENTICATIONFAILED] refused: " + line.substr(tag.size() + 1) + "\r\n";
  }});
  const std::string password = "echoed-password-7d1c";
  const std::string id = e.add_account({{"email", "echo@example.test"},
                                        {"username", "echo"},
                                        {"password", password},
                                        {"imap_host", "127.0.0.1"},
                                        {"imap_port", echoing.port()},
                                        {"imap_tls", false}})
                             .value("id", "");
  const std::string op = e.client().result("start_sync", {{"account_id", id}}).value("op_id", "");
  json done = wait_sync_finished(e.client(), op);
  const std::string said = "IMAP login rejected by server (127.0.0.1 answered: refused: LOGIN echo ***)";
  EXPECT_EQ(done["error"], refusal("auth", said, false, id));
  json account = e.client().result("list_accounts")["accounts"][0];
  EXPECT_EQ(account["status_reason"], said);
  EXPECT_EQ(account["last_sync"]["error"]["message"], said);
  EXPECT_EQ(EngineDaemon::read_text(e.daemon().db_path()).find(password), std::string::npos);
  EXPECT_EQ(EngineDaemon::read_text(e.daemon().db_path() + "-wal").find(password), std::string::npos);
}

// A removal while a send of the account waits on a slow token endpoint
// (its token refused, a refresh under way): the removal waits for the
// send, the tokens the refresh brings are written for an account that
// still exists and go with it, so the vault keeps nothing of the id, also
// after a restart; and the send, refused twice and sent nowhere, answers
// failed, never done.
TEST(Credentials, ARemovalFencesTheSendsAndRefreshesOfTheAccount) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string user = "t-" + make_id("gone");
  // The refresh brings a token for another user, which the server refuses too.
  const std::string other = make_id("other");
  const std::string id = e.add_account({{"email", user + "@example.test"},
                                        {"username", user},
                                        {"auth_type", "oauth2"},
                                        {"access_token", "a-token-the-server-refuses"},
                                        {"refresh_token", "refresh-" + other},
                                        {"token_endpoint", peers::value("OAUTH_TOKEN_URL")},
                                        {"client_id", "slow 3000"},
                                        {"smtp_host", "127.0.0.1"},
                                        {"smtp_port", peers::port("SMTP_PORT_PLAIN")},
                                        {"smtp_tls", false}})
                             .value("id", "");
  json sent;
  std::thread sender([&] {
    EngineClient client(e.daemon());
    sent = client.call("send", {{"account_id", id}, {"to", "someone@example.test"}, {"subject", "x"}}, 60000);
  });
  ASSERT_TRUE(within(30000, [&] { return peers::oauth_refresh_count(other) == 1; }));
  EXPECT_EQ(e.client().result("remove_account", {{"account_id", id}}, 60000), (json{{"removed", id}}));
  sender.join();
  ASSERT_EQ(sent.value("ok", false), true) << sent;
  // The engine's own queue pass may have taken the item first: the send
  // then answers it "processing".
  const std::string status = sent["result"].value("status", "");
  EXPECT_TRUE(status == "failed" || status == "processing") << sent;
  const std::string why = sent["result"].value("last_error", "");
  if (status == "failed")
    EXPECT_TRUE(why == "account removed; not sent" || why.starts_with("SMTP authentication rejected")) << why;
  auto kept = [&] {
    std::vector<std::string> found;
    for (const char* service : kAccountServices)
      if (!e.vault_item(service, id).empty()) found.push_back(service);
    return found;
  };
  EXPECT_EQ(kept(), std::vector<std::string>{});
  ASSERT_TRUE(e.restart());
  EXPECT_EQ(kept(), std::vector<std::string>{});
}

// A new sign-in (oauth_complete with tokens) while a refresh of the grant
// it replaces waits on a slow token endpoint: the refresh ends first, and
// the new sign-in's tokens are what the vault keeps, not the older
// grant's the refresh brought.
TEST(Credentials, ANewSignInIsNotOverwrittenByARefreshUnderWay) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string old_user = "t-" + make_id("old-grant");
  const std::string id = e.add_account({{"email", old_user + "@example.test"},
                                        {"username", old_user},
                                        {"auth_type", "oauth2"},
                                        {"refresh_token", "refresh-" + old_user},
                                        {"token_endpoint", peers::value("OAUTH_TOKEN_URL")},
                                        {"client_id", "slow 3000"},
                                        {"imap_host", "127.0.0.1"},
                                        {"imap_port", peers::port("IMAP_PORT")},
                                        {"imap_tls", false}})
                             .value("id", "");
  const std::string op = e.client().result("start_sync", {{"account_id", id}}).value("op_id", "");
  ASSERT_TRUE(within(30000, [&] { return peers::oauth_refresh_count(old_user) == 1; }));
  const std::string new_token = peers::value("OAUTH_TOKEN_PREFIX") + old_user + "-signed-in-again";
  e.client().result("oauth_complete", {{"account_id", id},
                                       {"access_token", new_token},
                                       {"refresh_token", "rotate-" + old_user},
                                       {"expires_in", 3600}},
                    60000);
  wait_sync_finished(e.client(), op);
  EXPECT_EQ(e.vault_item("orvane.access", id), new_token);
  EXPECT_EQ(e.vault_item("orvane.refresh", id), "rotate-" + old_user);
  EXPECT_EQ(peers::oauth_refresh_count(old_user), 1);
}

// A DAV server elsewhere on the network over plain http gets neither a
// password nor a token: the engine, in a network namespace of the test's
// own, reaches it at an address that is not loopback.
TEST(Credentials, NoneGoesOverPlainHttpBeyondThisMachine) {
  peers::NetNamespace ns("davhttp");
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  testing::CannedHttp server({testing::http_reply(401), testing::http_reply(401)}, ns.listen_inside());
  const std::string base_url =
      "http://" + std::string(peers::NetNamespace::kAddress) + ":" + std::to_string(server.port()) + "/dav/";
  AccountDaemon e;
  e.daemon().set_network_namespace(ns.path());
  ASSERT_TRUE(e.restart());
  const json accounts[] = {
      {{"email", "basic@example.test"}, {"password", "clear-password-2f9a"}, {"dav_base_url", base_url}},
      {{"auth_type", "oauth2"},
       {"email", "bearer@example.test"},
       {"access_token", "clear-token-6b1d"},
       {"dav_base_url", base_url}},
  };
  for (const json& args : accounts) {
    const std::string message = failed_calendar_sync(e.client(), e.add_account(args).value("id", ""));
    EXPECT_TRUE(message.ends_with(": credentials go over plain http only to this machine; use https")) << message;
  }
  for (const std::string& request : server.requests()) EXPECT_FALSE(has_authorization(request)) << request;
}

// OpenSSL's own test server on loopback with a certificate and its key,
// offering what options (its command-line options) say. It prints what a
// completed handshake agreed on ("CIPHER is") and every byte it receives
// after it.
class RecordingTlsServer {
 public:
  RecordingTlsServer(const std::string& cert, const std::string& key, std::vector<std::string> options) {
    ::close(peers::listen_loopback(port_));
    int input[2];
    if (pipe(input) != 0) return;
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port_),
                                     "-cert", cert, "-key", key};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::string output = output_path();
    // Made before the fork: the child makes only system calls until its exec.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(input[0], 0);
      int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      execvp("openssl", args.data());
      _exit(127);
    }
    ::close(input[0]);
    input_ = input[1];  // the server stops once its input ends
    for (int i = 0; i < 400 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~RecordingTlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) ::close(input_);
  }
  RecordingTlsServer(const RecordingTlsServer&) = delete;
  RecordingTlsServer& operator=(const RecordingTlsServer&) = delete;

  bool ready() const { return output().find("ACCEPT") != std::string::npos; }
  int port() const { return port_; }
  std::string output() const { return EngineDaemon::read_text(output_path()); }

 private:
  std::string output_path() const { return dir_.file("s_server.out"); }

  TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int input_ = -1;
};

// A server of TLS 1.1 is refused by IMAP, SMTP, DAV and the OAuth token
// client alike, also where the system's OpenSSL settings would take it: no
// handshake completes, and no credential goes out.
TEST(Credentials, NoneGoesOverTlsOlderThanOnePointTwo) {
  // TLS 1.1 and nothing newer, at the security level that still allows it.
  RecordingTlsServer server(peers::value("CERT_SERVER"), peers::value("KEY_SERVER"),
                            {"-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"});
  ASSERT_TRUE(server.ready()) << server.output();
  TempDir home;
  const std::string lax = home.file("openssl.cnf");
  std::ofstream(lax) << "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                        "[tls]\nMinProtocol = TLSv1\nCipherString = DEFAULT@SECLEVEL=0\n";
  EngineDaemon daemon(home.path(), {}, {{"OPENSSL_CONF", lax}});
  ASSERT_TRUE(daemon.start());
  EngineClient client(daemon, true);
  const std::string password = "old-tls-password-93ab";
  const std::string id = client
                             .result("add_account", {{"email", "old@example.test"},
                                                     {"password", password},
                                                     {"imap_host", "127.0.0.1"},
                                                     {"imap_port", server.port()},
                                                     {"imap_tls", true},
                                                     {"smtp_host", "127.0.0.1"},
                                                     {"smtp_port", server.port()},
                                                     {"smtp_tls", true},
                                                     {"dav_base_url", "https://127.0.0.1:" +
                                                                          std::to_string(server.port()) + "/dav/"}})
                             .value("id", "");

  json receipt = client.result("start_sync", {{"account_id", id}});
  json imap = wait_sync_finished(client, receipt.value("op_id", ""));
  EXPECT_EQ(imap["result"], "failed") << imap;
  json smtp = sent_once_idle(client, {{"account_id", id}, {"to", "ann@example.test"}, {"subject", "old"}});
  EXPECT_EQ(smtp["status"], "pending") << smtp;
  for (const std::string& error : {imap["error"].value("message", ""), smtp.value("last_error", "")}) {
    EXPECT_NE(error.find("TLS handshake with 127.0.0.1:" + std::to_string(server.port()) + " failed ("),
              std::string::npos)
        << error;
    EXPECT_TRUE(error.ends_with("); the server offers no TLS 1.2 or later")) << error;
  }
  const std::string dav = failed_calendar_sync(client, id);
  EXPECT_NE(dav.find("https://127.0.0.1:" + std::to_string(server.port())), std::string::npos) << dav;

  const std::string refresh_token = "old-tls-refresh-token-c4e7";
  const std::string oauth = client
                                .result("add_account", {{"auth_type", "oauth2"},
                                                        {"email", "old-oauth@example.test"},
                                                        {"refresh_token", refresh_token},
                                                        {"client_id", "orvane-test"},
                                                        {"token_endpoint", "https://127.0.0.1:" +
                                                                               std::to_string(server.port()) +
                                                                               "/token"}})
                                .value("id", "");
  receipt = client.result("start_sync", {{"account_id", oauth}});
  json refresh = wait_sync_finished(client, receipt.value("op_id", ""));
  EXPECT_EQ(refresh["error"].value("message", ""), "token refresh network failure") << refresh;

  const std::string seen = server.output();
  EXPECT_EQ(seen.find("CIPHER is"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(password), std::string::npos) << seen;
  EXPECT_EQ(seen.find(refresh_token), std::string::npos) << seen;
  EXPECT_EQ(ascii_lower(seen).find("authorization"), std::string::npos) << seen;
}

// A host name holding a NUL was connected to up to the NUL while OpenSSL
// refused to check a certificate against it, and the refusal went unseen:
// a server with a certificate the trusted authority made for another name
// was sent the password. Such a name (any control character, a space) is
// refused by add_account and update_account; one an earlier release stored
// is never connected to, by IMAP or SMTP, before a restart or after.
TEST(Credentials, NoneGoesToAServerWhoseNameCannotBeChecked) {
  RecordingTlsServer server(peers::value("CERT_WRONGHOST"), peers::value("KEY_WRONGHOST"), {});
  ASSERT_TRUE(server.ready()) << server.output();
  const std::string nul_host = std::string("localhost") + '\0' + ".wrong.example";
  const std::string id = "acc-with-a-nul-in-its-hosts";
  const std::string password = "unchecked-name-password-71d3";
  AccountDaemon e([&](Store& store) {
    Account a;
    a.id = id;
    a.email = "nul@example.test";
    a.username = "nul";
    a.status = "connected";
    a.imap_host = a.smtp_host = nul_host;
    a.imap_port = a.smtp_port = server.port();
    std::string err;
    EXPECT_TRUE(store.add_account(a, err)) << err;
  });
  ASSERT_TRUE(e.started());
  set_vault_item_at(e.daemon().home(), "orvane.password", id, password);
  const std::string refused = "the server name holds a control character or a space; connection refused";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run == 0 ? "first run" : "after a restart");
    json receipt = e.client().result("start_sync", {{"account_id", id}});
    json imap = wait_sync_finished(e.client(), receipt.value("op_id", ""));
    EXPECT_EQ(imap["result"], "failed") << imap;
    EXPECT_NE(imap["error"].value("message", "").find(refused), std::string::npos) << imap;
    json smtp = sent_once_idle(e.client(), {{"account_id", id}, {"to", "ann@example.test"}, {"subject", "nul"}});
    EXPECT_EQ(smtp["status"], "pending") << smtp;
    EXPECT_EQ(smtp.value("last_error", ""), "cannot connect to the SMTP server: " + refused);
    if (run == 0) ASSERT_TRUE(e.restart());
  }
  const std::string seen = server.output();
  EXPECT_EQ(seen.find("CIPHER is"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(password), std::string::npos) << seen;

  for (const char* key : {"imap_host", "smtp_host"}) {
    const std::string message = std::string(key) + " must not contain a control character or a space";
    for (const std::string& host : {nul_host, std::string("localhost\r\n"), std::string("local host")}) {
      EXPECT_EQ(e.client().call("add_account", {{"email", "host@example.test"}, {key, host}})["error"],
                refusal("protocol", message, false, ""));
      EXPECT_EQ(e.client().call("update_account", {{"account_id", id}, {key, host}})["error"],
                refusal("protocol", message, false, id));
    }
  }
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM accounts"), std::vector<std::string>{"1"});
  EXPECT_EQ(e.column("SELECT hex(imap_host) = hex(smtp_host) AND length(CAST(imap_host AS BLOB)) = " +
                     std::to_string(nul_host.size()) + " FROM accounts"),
            std::vector<std::string>{"1"});
}

// A user and password in a DAV URL went out as Basic credentials that no
// check saw, over plain http to a server elsewhere, and were stored and
// listed in clear. The URLs an earlier release stored lose them at the next
// start, with no copy left in the database file or its log; the server,
// reached at an address that is not loopback, is sent no credential.
TEST(Credentials, AStoredUrlKeepsNoUserOrPassword) {
  peers::NetNamespace ns("davuser");
  if (!ns.unavailable().empty()) GTEST_SKIP() << ns.unavailable();
  testing::CannedHttp server(std::vector<std::string>(8, testing::http_reply(401)), ns.listen_inside());
  const std::string authority =
      std::string(peers::NetNamespace::kAddress) + ":" + std::to_string(server.port());
  // Every spelling libcurl reads a user and password from, and one it
  // cannot read at all; each cleaned as libcurl writes it again.
  const struct {
    std::string dav_base_url, token_endpoint;
    std::string dav_after, token_after;
  } stored[] = {
      {"http://alice:Secret-7d1e@" + authority + "/dav/", "https://client:Other-2c4f@auth.example.test/token",
       "http://" + authority + "/dav/", "https://auth.example.test/token"},
      {"http:/alice:Secret-1a01@" + authority + "/dav/", "https:/client:Other-1b01@auth.example.test/token",
       "http://" + authority + "/dav/", "https://auth.example.test/token"},
      {"http:///alice:Secret-1a02@" + authority + "/dav/", "HTTPS:///client:Other-1b02@auth.example.test/token",
       "http://" + authority + "/dav/", "https://auth.example.test/token"},
      {"//alice:Secret-1a03@" + authority + "/dav/", "client:Other-1b03@auth.example.test/token",
       "", "http://auth.example.test/token"},
  };
  std::vector<std::string> ids;
  AccountDaemon e([&](Store& store) {
    for (const auto& urls : stored) {
      Account a;
      a.id = "acc-of-an-earlier-release-" + std::to_string(ids.size());
      a.email = "alice@example.test";
      a.username = "alice";
      a.status = "connected";
      a.dav_base_url = urls.dav_base_url;
      a.token_endpoint = urls.token_endpoint;
      std::string err;
      EXPECT_TRUE(store.add_account(a, err)) << err;
      ids.push_back(a.id);
    }
  });
  ASSERT_TRUE(e.started());
  auto expect_no_secret = [](const std::string& where, const std::string& text) {
    EXPECT_EQ(text.find("Secret-"), std::string::npos) << where;
    EXPECT_EQ(text.find("Other-"), std::string::npos) << where;
  };
  for (const std::string& file : {e.daemon().db_path(), e.daemon().db_path() + "-wal"})
    expect_no_secret(file, EngineDaemon::read_text(file));
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(e.column("SELECT dav_base_url || ' ' || token_endpoint FROM accounts WHERE id='" + ids[i] + "'"),
              std::vector<std::string>{stored[i].dav_after + " " + stored[i].token_after});
  }

  e.daemon().set_network_namespace(ns.path());
  ASSERT_TRUE(e.restart());
  expect_no_secret("list_accounts", e.client().result("list_accounts").dump());
  for (const std::string& id : ids) {
    e.client().result("update_account", {{"account_id", id}, {"password", "clear-password-5b3a"}});
    json receipt = e.client().result("sync_calendars", {{"account_id", id}});
    expect_no_secret("calendar sync of " + id, wait_sync_finished(e.client(), receipt.value("op_id", "")).dump());
  }
  const std::string message = failed_calendar_sync(e.client(), ids[0]);
  EXPECT_TRUE(message.ends_with(": credentials go over plain http only to this machine; use https")) << message;
  for (const std::string& request : server.requests()) {
    EXPECT_FALSE(has_authorization(request)) << request;
    expect_no_secret(request, request);
  }
}

// A token holding a line break would add header lines of its own to every
// DAV request. None is taken from the token endpoint (or the client, see
// the add_account and oauth_complete refusals), and one an earlier release
// stored is never sent. The recorder keeps each request's head as it came.
TEST(Credentials, ATokenAddsNoHeaderLine) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  testing::CannedHttp recorder(std::vector<std::string>(8, testing::http_reply(401)));
  const std::string injected = "tok\r\nX-Injected: 1";
  auto add = [&](json args) {
    args["auth_type"] = "oauth2";
    args["email"] = make_id("t") + "@example.test";
    args["dav_base_url"] = recorder.url() + "/dav/";
    return e.add_account(args).value("id", "");
  };

  const std::string refreshed =
      add({{"token_endpoint", peers::value("OAUTH_TOKEN_URL")},
           {"client_id", "reply 200 " + json{{"access_token", injected}, {"expires_in", 3600}}.dump()},
           {"refresh_token", "rt"}});
  EXPECT_EQ(failed_calendar_sync(e.client(), refreshed),
            "token refresh rejected by provider: access_token holds a control character");
  EXPECT_EQ(e.vault_item("orvane.access", refreshed), "");
  EXPECT_EQ(e.client().call("oauth_complete", {{"account_id", refreshed}, {"access_token", injected}})["error"],
            refusal("protocol", "access_token must not contain a control character", false, refreshed));

  const std::string stored = add({{"access_token", "clean-token-4e2a"}});
  failed_calendar_sync(e.client(), stored);
  const size_t requests = recorder.requests().size();
  ASSERT_GE(requests, 1u);
  EXPECT_NE(ascii_lower(recorder.requests().back()).find("\r\nauthorization: bearer clean-token-4e2a\r\n"),
            std::string::npos)
      << recorder.requests().back();
  // Stored so, the token is no token: a refresh replaces it, and where
  // none can the user is asked to sign in again, instead of every request
  // failing.
  set_vault_item_at(e.daemon().home(), "orvane.access", stored, injected);
  EXPECT_EQ(failed_calendar_sync(e.client(), stored),
            "the stored access token holds a control character; sign in again");
  EXPECT_EQ(recorder.requests().size(), requests);
  json listed = e.client().result("list_accounts")["accounts"];
  for (const json& account : listed) {
    if (account["id"] != stored) continue;
    EXPECT_EQ(account["status"], "needs_reauth");
    EXPECT_EQ(account["status_reason"], "the stored access token holds a control character; sign in again");
  }
  const std::string user = "t-" + make_id("hdr");
  const std::string renewed = add({{"token_endpoint", peers::value("OAUTH_TOKEN_URL")},
                                   {"client_id", peers::value("OAUTH_CLIENT_ID")},
                                   {"access_token", "clean-token-9b1f"},
                                   {"refresh_token", "refresh-" + user}});
  set_vault_item_at(e.daemon().home(), "orvane.access", renewed, injected);
  failed_calendar_sync(e.client(), renewed);
  // The refreshed token is sent, and once the server refused it, a token
  // refreshed again; that refusal stands.
  ASSERT_EQ(recorder.requests().size(), requests + 2);
  for (size_t i = requests; i < recorder.requests().size(); ++i)
    EXPECT_NE(ascii_lower(recorder.requests()[i])
                  .find("\r\nauthorization: bearer " + ascii_lower(peers::value("OAUTH_TOKEN_PREFIX") + user) + "\r\n"),
              std::string::npos)
        << recorder.requests()[i];
  for (const std::string& request : recorder.requests())
    EXPECT_EQ(ascii_lower(request).find("x-injected"), std::string::npos) << request;
}

// Engines with vaults of their own and one keychain file, adding their
// first accounts at the same moment: one master key ends up in the keychain
// file, both vaults are written under it, and every password acknowledged
// reads back.
TEST(Credentials, VaultsSharingAKeychainFileLoseNone) {
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    TempDir shared;
    const std::string keychain = shared.file("login.keychain");
    ASSERT_EQ(system_keychain_create(keychain), 0);
    TempDir homes[2];
    std::vector<std::unique_ptr<EngineDaemon>> engines;
    std::vector<std::unique_ptr<EngineClient>> clients;
    for (TempDir& home : homes) {
      engines.push_back(std::make_unique<EngineDaemon>(home.path(), std::vector<std::string>{},
                                                       std::map<std::string, std::string>{
                                                           {"ORVANE_KEYCHAIN_FILE", keychain}}));
      ASSERT_TRUE(engines.back()->start());
      clients.push_back(std::make_unique<EngineClient>(*engines.back()));
    }
    std::atomic<int> ready{0};
    json replies[2];
    std::vector<std::thread> adders;
    for (int i = 0; i < 2; ++i) {
      adders.emplace_back([&, i] {
        ++ready;
        while (ready < 2) {
        }
        replies[i] = clients[i]->call("add_account", {{"email", "first@example.test"},
                                                      {"password", "pw-" + std::to_string(round) + "-" +
                                                                       std::to_string(i)}});
      });
    }
    for (std::thread& adder : adders) adder.join();
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(replies[i].value("ok", false), true) << replies[i];
      use_vault_of(homes[i].path());
      setenv("ORVANE_KEYCHAIN_FILE", keychain.c_str(), 1);
      std::string secret;
      KcResult r = keychain_get("orvane.password", replies[i]["result"].value("id", ""), secret);
      EXPECT_TRUE(r.ok) << "round " << round << ", engine " << i << ": " << r.message;
      EXPECT_EQ(secret, "pw-" + std::to_string(round) + "-" + std::to_string(i));
    }
    unsetenv("ORVANE_KEYCHAIN_FILE");
  }
}

// A link at the vault's lock file is not followed: every credential write
// is refused, with the reason and the way out, until it is removed; the
// file it points to is never made.
TEST(Credentials, ALinkAtTheVaultLockFileIsNamedAsTheCause) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string lock = e.daemon().data_dir() + "/credentials.vault.lock";
  const std::string elsewhere = e.daemon().home() + "/elsewhere.lock";
  std::filesystem::remove(lock);
  std::filesystem::create_symlink(elsewhere, lock);
  const json args{{"email", "link@example.test"}, {"password", "pw"}};
  EXPECT_EQ(e.client().call("add_account", args)["error"],
            refusal("local",
                    "cannot store credential in keychain: keychain vault: vault lock file " + lock +
                        " is a symbolic link, which the vault does not follow; remove it",
                    false, ""));
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  std::filesystem::remove(lock);
  const std::string id = e.add_account(args).value("id", "");
  EXPECT_EQ(e.vault_item("orvane.password", id), "pw");
}

// The names of the files in dir that a vault write leaves while it runs.
std::vector<std::string> vault_temp_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("credentials.vault.tmp") || name.starts_with("credentials.vault.key.tmp"))
      found.push_back(name);
  }
  return found;
}

// A kill -9 during a vault write leaves its temporary file: a whole older
// vault, with passwords since changed or removed. The next start removes
// such files (and every later write does), and the entries of an account
// whose row the kill kept from being written: the vault holds a password
// for each account the store has, and none more.
TEST(Credentials, KillsDuringVaultWritesLeaveNoOlderVaults) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  std::mt19937 random(66);
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> killed{false};
    std::thread writer([&] {
      IpcClient ipc(e.daemon().socket_path());
      if (!ipc.handshake(e.daemon().token())) return;
      for (int i = 0; !killed; ++i) {
        const std::string name = "k" + std::to_string(round) + "-" + std::to_string(i);
        ipc.send_json({{"id", name},
                       {"cmd", "add_account"},
                       {"args", {{"email", name + "@example.test"}, {"password", "pw-" + name}}}});
        if (!ipc.read_line(2000)) return;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 200)(random)));
    killed = true;
    e.daemon().stop();
    writer.join();
    if (round == 5) {
      // What a kill leaves, also from a process that has since gone and
      // from an earlier release (".tmp"), which no living writer owns.
      for (const char* name : {"credentials.vault.tmp-4000001", "credentials.vault.tmp",
                               "credentials.vault.key.tmp-4000002"})
        std::ofstream(e.daemon().data_dir() + "/" + name) << "an older vault";
    }
    ASSERT_TRUE(e.restart());
    EXPECT_EQ(vault_temp_files(e.daemon().data_dir()), std::vector<std::string>{}) << "round " << round;
  }

  std::vector<std::string> accounts = e.column("SELECT id FROM accounts ORDER BY id");
  std::vector<std::string> with_password;
  use_vault_of(e.daemon().home());
  ASSERT_TRUE(keychain_accounts("orvane.password", with_password).ok);
  std::sort(with_password.begin(), with_password.end());
  EXPECT_EQ(with_password, accounts);
  for (const std::string& id : accounts) {
    const std::string name = e.column("SELECT email FROM accounts WHERE id='" + id + "'")[0];
    EXPECT_EQ(e.vault_item("orvane.password", id), "pw-" + name.substr(0, name.find('@')));
  }
}

// Secrets of accounts that never came to be or are gone leave the vault at
// the next start: those of an add_account cut off between its vault writes
// and its row, and an access-token expiry whose token went with an account
// an earlier release removed. Those of another engine's accounts, which
// share the vault, stay.
TEST(Credentials, SecretsOfAccountsThatAreGoneAreRemoved) {
  AccountDaemon e;
  ASSERT_TRUE(e.started());
  const std::string home = e.daemon().home();
  const std::string mine = e.add_account({{"auth_type", "oauth2"},
                                          {"email", "mine@example.test"},
                                          {"password", "pw-mine"},
                                          {"access_token", "at-mine"}})
                               .value("id", "");
  e.client().result("oauth_complete", {{"account_id", mine}, {"access_token", "at-mine"}});
  e.sql("INSERT INTO pending_credentials(account_id) VALUES('acc-cut-off'), ('" + mine + "');");
  for (const char* service : {"orvane.password", "orvane.access", "orvane.refresh"})
    set_vault_item_at(home, service, "acc-cut-off", "cut-off-secret");
  set_vault_item_at(home, "orvane.access_expiry", "acc-removed-earlier", "1700000000");
  for (const char* service : {"orvane.password", "orvane.access", "orvane.access_expiry"})
    set_vault_item_at(home, service, "acc-of-another-engine", "1700000001");

  ASSERT_TRUE(e.restart());
  for (const char* service : kAccountServices) EXPECT_EQ(e.vault_item(service, "acc-cut-off"), "") << service;
  EXPECT_EQ(e.vault_item("orvane.access_expiry", "acc-removed-earlier"), "");
  for (const char* service : {"orvane.password", "orvane.access", "orvane.access_expiry"})
    EXPECT_EQ(e.vault_item(service, "acc-of-another-engine"), "1700000001") << service;
  EXPECT_EQ(e.vault_item("orvane.password", mine), "pw-mine");
  EXPECT_NE(e.vault_item("orvane.access_expiry", mine), "");
  EXPECT_EQ(e.column("SELECT account_id FROM pending_credentials"), std::vector<std::string>{});
}

// A keychain file named for one run that holds another master key: the
// vault's only entry is not rewritten under that key, which the runs after,
// without the keychain file, could not read.
TEST(Credentials, AVaultIsNeverRewrittenUnderAKeyThatReadsNoneOfIt) {
  TempDir home;
  const std::string keychain = home.file("foreign.keychain");
  ASSERT_EQ(system_keychain_create(keychain), 0);
  SystemKeychain kc;
  ASSERT_EQ(system_keychain_open(keychain, kc), 0);
  ASSERT_EQ(system_keychain_add(kc, "com.varlo.orvane.vault", "master-key", base64_encode(std::string(32, 'f'))), 0);
  std::string id;
  {
    EngineDaemon daemon(home.path());
    ASSERT_TRUE(daemon.start());
    id = EngineClient(daemon).result("add_account", {{"email", "one@example.test"}, {"password", "first-pw"}})
             .value("id", "");
  }
  const std::string vault = home.file(".orvane/credentials.vault");
  const std::string before = EngineDaemon::read_text(vault);
  {
    EngineDaemon daemon(home.path(), {}, {{"ORVANE_KEYCHAIN_FILE", keychain}});
    ASSERT_TRUE(daemon.start());
    const std::string message = EngineClient(daemon)
                                    .call("update_account", {{"account_id", id}, {"password", "second-pw"}})["error"]
                                    .value("message", "");
    EXPECT_TRUE(message.starts_with("cannot store credential in keychain: keychain vault: vault " + vault +
                                    " holds entries that the master key from keychain file " + keychain +
                                    " cannot read -- refusing to write to it"))
        << message;
  }
  EXPECT_EQ(EngineDaemon::read_text(vault), before);
  EXPECT_EQ(vault_item_at(home.path(), "orvane.password", id), "first-pw");
}

}  // namespace
}  // namespace orvane
