// The agent administration commands through the real engine and socket;
// what they store is read back from the database beside the engine.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "agent/agent_token.h"
#include "commands/tests/account_daemon.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

// googletest builds a new fixture for each test, so each gets its own AccountDaemon and client.
// Tests count on starting without agents: several read token_hash from the whole table and expect
// a single value. Commands go through client(), while e.sql and e.column change and read the
// database beside the engine, to set up failures or to check what was really stored.
class AgentAdminTest : public testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test talks to an engine that
  // did not start.
  void SetUp() override { ASSERT_TRUE(e.started()); }

  EngineClient& client() { return e.client(); }

  // Returns the whole reply, because the token is in it as well as the id.
  json agent(const std::string& name) {
    return client().result("agent_register", json{{"name", name}, {"preset", "assistant"}});
  }
  std::string account(const std::string& email) {
    return e.add_account(json{{"email", email}, {"password", "pw"}})["id"];
  }
  // A reply without "ok" counts as a success and so fails the check. If "error" is missing, the
  // lookup gives null, which then fails the caller's comparison.
  json error_of(const std::string& cmd, const json& args) {
    json reply = client().call(cmd, args);
    EXPECT_EQ(reply.value("ok", true), false) << cmd << " " << args << " -> " << reply;
    return reply["error"];
  }
  // ADD_FAILURE records the failure without ending the test; the null returned gives null for each
  // field the caller asks for, so the comparisons fail instead of crashing.
  json listed_agent(const std::string& id) {
    json list = client().result("agent_list");
    for (const json& a : list["agents"]) {
      if (a["id"] == id) return a;
    }
    ADD_FAILURE() << "agent_list does not hold " << id;
    return json();
  }
  std::vector<std::string> audit_ids() { return e.column("SELECT id FROM agent_audit ORDER BY id"); }

  AccountDaemon e;
};

// Pins the values reported before anything is set. The whole reply is compared, so a key added to
// agent_list fails this test until it is listed here.
TEST_F(AgentAdminTest, ListOfAnEmptyStore) {
  EXPECT_EQ(client().result("agent_list"), json::parse(R"({"agents": [], "audit_retention_days": 90,
      "default_agent_id": "", "skill_version": 4, "send_window_sec": 30})"));
}

TEST_F(AgentAdminTest, RegisterShowsTheTokenOnceAndStoresItsHash) {
  // 80 characters is the longest name accepted; the refusals below start at 81.
  json first = agent(std::string(80, 'n'));
  std::string token = first["token"];
  EXPECT_EQ(token.size(), 69u);
  // The search for anything but a lower-case hex digit starts at index 5, behind the marker, whose
  // letters would not all pass.
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(first["name"], std::string(80, 'n'));
  EXPECT_EQ(first["preset"], "assistant");
  // rfind from position 0 can match only at the very start, so this tests for a prefix.
  EXPECT_EQ(std::string(first["agent_id"]).rfind("agt-", 0), 0u);
  // One agent, one value: the hash covers the whole token, marker included.
  EXPECT_EQ(e.column("SELECT token_hash FROM agent_agents"), std::vector{sha256_hex(token)});

  // A name outside ASCII is accepted, and a preset that is left out reads back as an empty text.
  json second = client().result("agent_register", json{{"name", "同名"}});
  EXPECT_NE(second["token"], token);
  EXPECT_EQ(second["preset"], "");

  json list = client().result("agent_list");
  ASSERT_EQ(list["agents"].size(), 2u);
  // created_at is copied from the reply itself, so this compares the other fields; the time is
  // checked below, with a minute of tolerance.
  EXPECT_EQ(list["agents"][0], json({{"id", first["agent_id"]},
                                     {"name", first["name"]},
                                     {"preset", "assistant"},
                                     {"created_at", list["agents"][0]["created_at"]},
                                     {"revoked", false},
                                     {"grants", json::array()},
                                     {"send_hourly_cap", 10},
                                     {"send_strict", false},
                                     {"send_risk_acknowledged", false}}));
  EXPECT_NEAR(list["agents"][0]["created_at"].get<int64_t>(), now_epoch(), 60);
  EXPECT_EQ(list["agents"][1]["id"], second["agent_id"]);

  const char* const kOneLine = "name must not contain a control character or a line break";
  const char* const kShownAsWritten =
      "name must not contain a reordering mark or a zero-width character";
  // The name with a NUL needs its explicit length, 3 + 1 + 4 = 8, or the string would end at
  // "nul". Literals split before a "d" or a "b" keep the hex escape from taking in that letter,
  // which is a hex digit too.
  const struct {
    json args;
    const char* message;
  } refused[] = {
      {json{{"name", std::string(81, 'n')}}, "agent name is required (max 80 chars)"},
      {json::object(), "agent name is required (max 80 chars)"},
      {json{{"name", ""}}, "agent name is required (max 80 chars)"},
      {json{{"name", 7}}, "agent name is required (max 80 chars)"},
      // A name is one line of text.
      {json{{"name", std::string("nul\0name", 8)}}, kOneLine},
      {json{{"name", "two\nlines"}}, kOneLine},
      {json{{"name", "tab\tbed"}}, kOneLine},
      {json{{"name", "del\x7f"}}, kOneLine},
      // Unicode's line breaks too: next line (a C1 control), the line and
      // paragraph separators.
      {json{{"name", "next\xC2\x85line"}}, kOneLine},
      {json{{"name", "line\xE2\x80\xA8separated"}}, kOneLine},
      {json{{"name", "paragraph\xE2\x80\xA9separated"}}, kOneLine},
      // A name shows as written: no mark that reorders it (one agent
      // named "Bank\u202Eknab" shows as another) and no zero-width
      // character (two names that look the same).
      {json{{"name", "right\xE2\x80\xAEto left"}}, kShownAsWritten},   // U+202E override
      {json{{"name", "embedded\xE2\x80\xAB"}}, kShownAsWritten},       // U+202B embedding
      {json{{"name", "isolate\xE2\x81\xA7" "d"}}, kShownAsWritten},       // U+2067 isolate
      {json{{"name", "pop\xE2\x81\xA9"}}, kShownAsWritten},            // U+2069 pop isolate
      {json{{"name", "mark\xE2\x80\x8F"}}, kShownAsWritten},           // U+200F RLM
      {json{{"name", "arabic\xD8\x9C"}}, kShownAsWritten},              // U+061C ALM
      {json{{"name", "zero\xE2\x80\x8Bspace"}}, kShownAsWritten},      // U+200B
      {json{{"name", "joi\xE2\x80\x8Dner"}}, kShownAsWritten},         // U+200D
      {json{{"name", "word\xE2\x81\xA0joiner"}}, kShownAsWritten},     // U+2060
      {json{{"name", "\xEF\xBB\xBF" "bom"}}, kShownAsWritten},            // U+FEFF
  };
  for (const auto& r : refused) {
    EXPECT_EQ(error_of("agent_register", r.args), refusal("protocol", r.message, false, ""))
        << r.args;
  }
  // Still the two agents registered above: no refused name left a row.
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM agent_agents"), std::vector<std::string>{"2"});
}

TEST_F(AgentAdminTest, GrantsWithTheOneTimeRiskConfirmation) {
  std::string id = agent("mail helper")["agent_id"];
  std::string a = account("a@example.test");
  std::string b = account("b@example.test");

  EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", "agt-nope"}, {"account_id", a}, {"tier", "read"}}),
            refusal("local", "agent not found", false, ""));
  // This refusal carries the account id it was given as its last argument, where the others here
  // have an empty text.
  EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", id}, {"account_id", "acc-nope"}, {"tier", "read"}}),
            refusal("local", "account not found", false, "acc-nope"));
  // Tiers are matched exactly, so a capital letter is enough for a refusal. The command refuses
  // unknown text outright, although tier_rank would rank it 0 like "none".
  for (const char* tier : {"Send", "READ", "write"}) {
    EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", tier}}),
              refusal("protocol", std::string("unknown tier: ") + tier, false, ""));
  }
  EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", ""}}),
            refusal("protocol", "unknown tier: ", false, ""));
  // Only a JSON boolean can confirm: the text "true" and the number 1 are refused for their type,
  // not taken as a yes.
  for (const json& ack : {json("true"), json(1)}) {
    EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", id},
                                           {"account_id", a},
                                           {"tier", "send"},
                                           {"risk_acknowledged", ack}}),
              refusal("protocol", "risk_acknowledged must be a boolean", false, ""))
        << ack;
  }
  // The null entry stands for leaving the key out; a missing confirmation and a false one get the
  // same refusal.
  for (const json& ack : {json(), json(false)}) {
    json args{{"agent_id", id}, {"account_id", a}, {"tier", "send"}};
    if (!ack.is_null()) args["risk_acknowledged"] = ack;
    EXPECT_EQ(error_of("agent_set_grant", args),
              refusal("protocol", "enabling the send tier requires the one-time risk confirmation",
                      false, ""))
        << args;
  }
  // None of the refused attempts above may have recorded a confirmation.
  EXPECT_EQ(listed_agent(id)["send_risk_acknowledged"], false);

  EXPECT_EQ(client().result("agent_set_grant", {{"agent_id", id},
                                                {"account_id", b},
                                                {"tier", "send"},
                                                {"risk_acknowledged", true}}),
            json({{"agent_id", id}, {"account_id", b}, {"tier", "send"}}));
  // Confirmed once for the agent: no confirmation on another account.
  client().result("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", "send"}});
  // Setting "none" does not remove the grant: it is still listed below, with that tier.
  client().result("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", "none"}});

  json listed = listed_agent(id);
  EXPECT_EQ(listed["send_risk_acknowledged"], true);
  std::vector<json> expected{{{"account_id", a}, {"tier", "none"}},
                             {{"account_id", b}, {"tier", "send"}}};
  // Grants are expected in order of account id. The engine chooses the ids, so either account may
  // sort first and the expectation is swapped to fit.
  if (b < a) std::swap(expected[0], expected[1]);
  EXPECT_EQ(listed["grants"], json(expected));

  // Another agent still has to confirm.
  std::string other = agent("other")["agent_id"];
  EXPECT_EQ(error_of("agent_set_grant", {{"agent_id", other}, {"account_id", a}, {"tier", "send"}})
                ["message"],
            "enabling the send tier requires the one-time risk confirmation");
}

TEST_F(AgentAdminTest, RevokeClearsGrantsAndClosesTheAdministration) {
  std::string id = agent("helper")["agent_id"];
  std::string a = account("a@example.test");
  client().result("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", "read"}});
  // A cap other than the default 10, so that the check after the revocation can tell a kept
  // setting from a reset one.
  client().result("agent_set_send_prefs", {{"agent_id", id}, {"hourly_cap", 3}});

  EXPECT_EQ(error_of("agent_revoke", {{"agent_id", "agt-nope"}}),
            refusal("local", "agent not found", false, ""));
  const json revoked{{"revoked", id}, {"pending_sends", json::array()}};
  EXPECT_EQ(client().result("agent_revoke", {{"agent_id", id}}), revoked);
  // Revoking again is no error and gives the same reply, so a caller may repeat it.
  EXPECT_EQ(client().result("agent_revoke", {{"agent_id", id}}), revoked);

  json listed = listed_agent(id);
  // A revoked agent stays in the list, marked as such, with its grants gone.
  EXPECT_EQ(listed["revoked"], true);
  EXPECT_EQ(listed["grants"], json::array());
  EXPECT_EQ(listed["send_hourly_cap"], 3);  // per-agent settings stay

  const struct {
    const char* cmd;
    json args;
    const char* message;
  } refused[] = {
      {"agent_set_grant",
       {{"agent_id", id}, {"account_id", a}, {"tier", "read"}},
       "agent is revoked; register it again to re-enable"},
      {"agent_reset_token", {{"agent_id", id}}, "agent is revoked; a revoked token cannot be reset"},
      {"agent_set_default", {{"agent_id", id}}, "agent is revoked"},
      {"agent_set_send_prefs", {{"agent_id", id}, {"hourly_cap", 1}}, "agent is revoked"},
  };
  // The agent exists but is revoked, so each command must give its own message here and not "agent
  // not found".
  for (const auto& r : refused) {
    EXPECT_EQ(error_of(r.cmd, r.args), refusal("local", r.message, false, "")) << r.cmd;
  }
}

TEST_F(AgentAdminTest, RevokeThatCannotBeStoredIsNotReportedDone) {
  std::string id = agent("helper")["agent_id"];
  // The trigger aborts an update that sets the revoked column, which makes the engine's write fail
  // while reads go on working.
  e.sql(
      "CREATE TRIGGER no_revoke BEFORE UPDATE OF revoked ON agent_agents "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  // The third argument of refusal is true for the failed writes in these tests and false for
  // refused arguments.
  EXPECT_EQ(error_of("agent_revoke", {{"agent_id", id}}),
            refusal("local", "cannot revoke agent", true, ""));
  EXPECT_EQ(listed_agent(id)["revoked"], false);

  // With the trigger gone the same command succeeds: the failed attempt left nothing behind that
  // blocks another.
  e.sql("DROP TRIGGER no_revoke;");
  EXPECT_EQ(client().result("agent_revoke", {{"agent_id", id}})["revoked"], id);
}

TEST_F(AgentAdminTest, SettingsThatCannotBeStoredAreNotReportedSet) {
  std::string id = agent("helper")["agent_id"];
  // A setting may be stored by adding a row or by changing one, so both kinds of write are
  // blocked.
  e.sql(
      "CREATE TRIGGER no_new_setting BEFORE INSERT ON agent_meta "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;"
      "CREATE TRIGGER no_changed_setting BEFORE UPDATE ON agent_meta "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  const struct {
    const char* cmd;
    json args;
  } writes[] = {
      {"agent_set_send_prefs", {{"agent_id", id}, {"strict", true}}},
      {"agent_set_send_prefs", {{"agent_id", id}, {"hourly_cap", 3}, {"undo_window_sec", 5}}},
      {"agent_set_retention", {{"days", 7}}},
      {"agent_set_default", {{"agent_id", id}}},
  };
  for (const auto& w : writes) {
    EXPECT_EQ(error_of(w.cmd, w.args), refusal("local", "cannot store agent setting", true, ""))
        << w.cmd << " " << w.args;
  }
  // Each setting tried above must still read as its default, not as the value that could not be
  // stored.
  json listed = client().result("agent_list");
  EXPECT_EQ(listed["agents"][0]["send_strict"], false);
  EXPECT_EQ(listed["agents"][0]["send_hourly_cap"], 10);
  EXPECT_EQ(listed["send_window_sec"], 30);
  EXPECT_EQ(listed["audit_retention_days"], 90);
  EXPECT_EQ(listed["default_agent_id"], "");

  // strict is now really stored as true. The next part asks for false, so finding true afterwards
  // shows that the old value was kept.
  e.sql("DROP TRIGGER no_new_setting; DROP TRIGGER no_changed_setting;");
  EXPECT_EQ(client().result("agent_set_send_prefs", {{"agent_id", id}, {"strict", true}})["send_strict"],
            true);

  // One preference of several that cannot be stored: none of them is.
  e.sql(
      "CREATE TRIGGER no_window BEFORE INSERT ON agent_meta WHEN NEW.key LIKE '%window%' "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  // The trigger stops only the row whose key contains "window"; the cap and strict could be
  // written by themselves. A cap still at 10 and strict still true show that the three are stored
  // together or not at all.
  EXPECT_EQ(error_of("agent_set_send_prefs",
                     {{"agent_id", id}, {"hourly_cap", 3}, {"strict", false}, {"undo_window_sec", 5}}),
            refusal("local", "cannot store agent setting", true, ""));
  listed = client().result("agent_list");
  EXPECT_EQ(listed["agents"][0]["send_hourly_cap"], 10);
  EXPECT_EQ(listed["agents"][0]["send_strict"], true);
  EXPECT_EQ(listed["send_window_sec"], 30);
}

TEST_F(AgentAdminTest, ResetTokenReplacesTheStoredHash) {
  json registered = agent("helper");
  std::string id = registered["agent_id"];
  EXPECT_EQ(error_of("agent_reset_token", {{"agent_id", "agt-nope"}}),
            refusal("local", "agent not found", false, ""));

  json reset = client().result("agent_reset_token", {{"agent_id", id}});
  EXPECT_EQ(reset["agent_id"], id);
  std::string token = reset["token"];
  EXPECT_EQ(token.size(), 69u);
  EXPECT_NE(token, registered["token"]);
  // The table still holds a single hash, now that of the new token, so nothing stored matches the
  // first token any more.
  EXPECT_EQ(e.column("SELECT token_hash FROM agent_agents"), std::vector{sha256_hex(token)});

  e.sql(
      "CREATE TRIGGER no_token BEFORE UPDATE OF token_hash ON agent_agents "
      "BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  EXPECT_EQ(error_of("agent_reset_token", {{"agent_id", id}}),
            refusal("local", "cannot store token", true, ""));
  // The failed reset must leave the hash of the last token handed out, or the agent would be
  // locked out with no new token to use.
  EXPECT_EQ(e.column("SELECT token_hash FROM agent_agents"), std::vector{sha256_hex(token)});
}

TEST_F(AgentAdminTest, ClearTokensAppearOnlyInTheReplyThatMintsThem) {
  std::string a = account("a@example.test");
  json registered = agent("helper");
  std::string id = registered["agent_id"];
  client().result("agent_set_grant", {{"agent_id", id}, {"account_id", a}, {"tier", "read"}});
  std::string reset = client().result("agent_reset_token", {{"agent_id", id}})["token"];
  // Both listings run before anything is read, so a token they wrote to the log, the events or the
  // database would be found below.
  client().result("agent_list");
  client().result("agent_audit_list");
  client().drain(200);

  // In SQLite's WAL mode recent commits can sit in the -wal file before they reach the database
  // file, so both are searched.
  std::string wal = EngineDaemon::read_text(e.daemon().db_path() + "-wal");
  std::string db = EngineDaemon::read_text(e.daemon().db_path());
  std::string log = e.daemon().stderr_text();
  std::string events;
  for (const json& ev : client().events()) events += ev.dump();
  std::string audit;
  for (const std::string& row :
       e.column("SELECT id||ts||agent_id||account_id||tool||target||result||detail FROM agent_audit")) {
    audit += row;
  }
  std::string meta;
  for (const std::string& row : e.column("SELECT key||value FROM agent_meta")) meta += row;
  for (const std::string& token : {std::string(registered["token"]), reset}) {
    // Drops the five characters of the marker, so that the digits are found even where they were
    // written without it.
    std::string hex = token.substr(5);
    for (const auto& [where, text] : {std::pair{"database", db}, {"WAL", wal}, {"stderr", log},
                                      {"events", events}, {"audit", audit}, {"settings", meta}}) {
      EXPECT_EQ(text.find(hex), std::string::npos) << "token found in the " << where;
    }
  }
}

TEST_F(AgentAdminTest, AuditListPrunesByRetentionAndClampsItsLimit) {
  // Taken once, so the rows and the expected times share one base. Row 1 is stamped t0 - 86401 and
  // row i after it t0 - 86401 + i + 60. Row 2 is thus at t0 - 86339, which leaves the test 61
  // seconds to run before that row is a day old.
  int64_t t0 = now_epoch();
  std::string now = std::to_string(t0);
  // 600 rows of two agents; the oldest is a day and a second old, the
  // next a minute short of a day.
  e.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO agent_audit(id,ts,agent_id,account_id,tool,target,result,detail) "
      "SELECT printf('aud-%04d', i), " + now + "-86401+(CASE WHEN i=1 THEN 0 ELSE i+60 END), "
      "CASE WHEN i%2=0 THEN 'agt-even' ELSE 'agt-odd' END, 'acc-1', 'list_folders', '', 'ok', '' "
      "FROM n;");

  // A limit out of range is clamped, not refused: 10000 becomes 500 and, below, 0 becomes 1.
  // Without a limit 100 rows come back.
  json list = client().result("agent_audit_list", {{"limit", 10000}});
  EXPECT_EQ(list["entries"].size(), 500u);
  EXPECT_EQ(list["audit_retention_days"], 90);
  // The newest row comes first: row 600 is at t0 - 86401 + 660 and, being even, belongs to
  // agt-even.
  EXPECT_EQ(list["entries"][0], json({{"id", "aud-0600"},
                                      {"ts", t0 - 86401 + 660},
                                      {"agent_id", "agt-even"},
                                      {"account_id", "acc-1"},
                                      {"tool", "list_folders"},
                                      {"target", ""},
                                      {"result", "ok"},
                                      {"detail", ""}}));
  EXPECT_EQ(client().result("agent_audit_list", {{"limit", 0}})["entries"].size(), 1u);
  EXPECT_EQ(client().result("agent_audit_list", json::object())["entries"].size(), 100u);
  // Clamping is for numbers only; a number sent as text is refused.
  EXPECT_EQ(error_of("agent_audit_list", {{"limit", "7"}}),
            refusal("protocol", "limit must be an integer", false, ""));
  // The agent filter applies before the limit: the three rows are 599, 597 and 595, not just the
  // odd ones among the newest three.
  json odd = client().result("agent_audit_list", {{"limit", 3}, {"agent_id", "agt-odd"}});
  ASSERT_EQ(odd["entries"].size(), 3u);
  EXPECT_EQ(odd["entries"][0]["id"], "aud-0599");
  EXPECT_EQ(odd["entries"][2]["id"], "aud-0595");

  // With one day kept the oldest row goes at once; the one inside the day
  // stays through the next listing too.
  EXPECT_EQ(client().result("agent_set_retention", {{"days", 1}}),
            json({{"audit_retention_days", 1}}));
  // Read before any further listing, so it is agent_set_retention itself that removed aud-0001.
  EXPECT_EQ(e.column("SELECT MIN(id) FROM agent_audit"), std::vector<std::string>{"aud-0002"});
  EXPECT_EQ(client().result("agent_audit_list", {{"limit", 1}})["audit_retention_days"], 1);
  // 600 - 1 = 599: the listing just made pruned nothing more.
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM agent_audit"), std::vector<std::string>{"599"});

  // The reply counts the rows removed, and clearing an empty log is no error.
  EXPECT_EQ(client().result("agent_audit_clear"), json({{"cleared", 599}}));
  EXPECT_EQ(client().result("agent_audit_clear"), json({{"cleared", 0}}));
}

// The log lists rows in the order they were written, however many share a
// second (their ids are random), and pages back past any limit: an agent
// cannot push its own rows out of the user's sight with many cheap calls.
TEST_F(AgentAdminTest, AuditListKeepsTheOrderOfWritingAndPagesBackPastTheLimit) {
  // Row i gets the id 1201 - i, so the first one written is aud-1200 and the last aud-0001. A
  // listing that settled equal times by descending id would therefore start at the wrong end.
  const std::string now = std::to_string(now_epoch());
  // 1,200 rows of one second, their ids in the reverse of the order they
  // were written in; every third is another agent's.
  e.sql(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1200) "
      "INSERT INTO agent_audit(id,ts,agent_id,tool,result) "
      "SELECT printf('aud-%04d', 1201-i), " + now + ", "
      "CASE WHEN i%3=0 THEN 'agt-other' ELSE 'agt-busy' END, 'list_tools', 'ok' FROM n;");
  // Asks for page after page, each starting behind the last id of the one before, until a page has
  // fewer than 500 rows. A total that is a multiple of 500 would end with an empty page. args is a
  // copy, so before_id does not carry over into the next use.
  auto all_pages = [&](json args) {
    std::vector<std::string> ids;
    std::vector<size_t> sizes;
    for (;;) {
      json page = client().result("agent_audit_list", args)["entries"];
      sizes.push_back(page.size());
      for (const json& entry : page) ids.push_back(entry["id"]);
      if (page.size() < 500) return std::make_pair(ids, sizes);
      args["before_id"] = page.back()["id"];
    }
  };
  auto [ids, sizes] = all_pages(json{{"limit", 500}});
  // 1200 rows make 500 + 500 + 200, with none repeated or left out at the page breaks, as the loop
  // below checks id by id.
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  ASSERT_EQ(ids.size(), 1200u);
  for (size_t k = 0; k < ids.size(); ++k) {
    char expected[16];
    std::snprintf(expected, sizeof expected, "aud-%04zu", k + 1);  // the last written first
    // ASSERT stops at the first row out of place instead of reporting up to 1,200 of them.
    ASSERT_EQ(ids[k], expected) << k;
  }
  // A third of the rows are the other agent's: 1200 - 400 = 800, in pages of 500 and 300. The
  // filter has to hold on the second page too.
  auto [busy, busy_sizes] = all_pages(json{{"limit", 500}, {"agent_id", "agt-busy"}});
  EXPECT_EQ(busy_sizes, (std::vector<size_t>{500, 300}));
  // Row 1200 is divisible by three and so not this agent's; its newest is row 1199, with the id
  // 1201 - 1199 = 2.
  EXPECT_EQ(busy.front(), "aud-0002");

  // An id that names no row is refused, not taken as the start or the end of the log.
  EXPECT_EQ(error_of("agent_audit_list", {{"before_id", "aud-none"}}),
            refusal("local", "audit entry not found", false, ""));
  EXPECT_EQ(error_of("agent_audit_list", {{"before_id", 5}}),
            refusal("protocol", "before_id must be a string", false, ""));
}

TEST_F(AgentAdminTest, RetentionDaysAreRangeCheckedBeforeTheyAreStored) {
  // 12.0 is a whole number and passes, 12.9 is not. 1e300 and the largest unsigned 64-bit value do
  // not fit a signed 64-bit integer, so the range has to be checked before converting. 4294967396
  // is 2^32 + 100: cut to 32 bits it would become 100 and pass. The 0 case stands last because the
  // checks after the loop rely on 0 being the value left stored.
  const struct {
    json days;
    const char* message;  // null: accepted as stored_days
    int stored_days;
  } cases[] = {
      {json(3650), nullptr, 3650},
      {json(12.0), nullptr, 12},
      {json(12.9), "days must be an integer", 0},
      {json(3651), "days out of range (0 = never auto-prune)", 0},
      {json(-1), "days out of range (0 = never auto-prune)", 0},
      {json(1e300), "days out of range (0 = never auto-prune)", 0},
      {json(-1e300), "days out of range (0 = never auto-prune)", 0},
      {json(18446744073709551615ull), "days out of range (0 = never auto-prune)", 0},
      {json(4294967396ll), "days out of range (0 = never auto-prune)", 0},
      {json("30"), "days is required", 0},
      {json(true), "days is required", 0},
      {json(), "days is required", 0},
      {json(0), nullptr, 0},
  };
  for (const auto& c : cases) {
    // The old row must be there for the 0 case, which keeps everything.
    if (c.days == json(0)) e.sql("INSERT INTO agent_audit(id,ts) VALUES('aud-old', 1000);");
    // A null stands for leaving the key out.
    json args = c.days.is_null() ? json::object() : json{{"days", c.days}};
    if (c.message) {
      EXPECT_EQ(error_of("agent_set_retention", args), refusal("protocol", c.message, false, ""))
          << c.days;
    } else {
      EXPECT_EQ(client().result("agent_set_retention", args),
                json({{"audit_retention_days", c.stored_days}}));
    }
  }
  EXPECT_EQ(e.column("SELECT value FROM agent_meta WHERE key='audit_retention_days'"),
            std::vector<std::string>{"0"});
  // A listing prunes by the stored retention, so the old row outliving it shows that 0 turns
  // pruning off and does not mean keeping zero days.
  client().result("agent_audit_list");
  EXPECT_EQ(e.column("SELECT id FROM agent_audit"), std::vector<std::string>{"aud-old"});
}

TEST_F(AgentAdminTest, SendPreferencesAreCheckedWholeStoredAndReadBack) {
  std::string id = agent("helper")["agent_id"];
  std::string other = agent("other")["agent_id"];

  // With nothing but the agent's id the command answers with the values in force, which the checks
  // below use to read them back.
  EXPECT_EQ(client().result("agent_set_send_prefs", {{"agent_id", id}}),
            json({{"agent_id", id}, {"send_hourly_cap", 10}, {"send_strict", false},
                  {"send_window_sec", 30}}));
  // Every preference is checked before any is stored: a refused one
  // leaves the others as they were.
  EXPECT_EQ(error_of("agent_set_send_prefs",
                     {{"agent_id", id}, {"hourly_cap", 5}, {"strict", "yes"}, {"undo_window_sec", 9}}),
            refusal("protocol", "strict must be a boolean", false, ""));
  EXPECT_EQ(listed_agent(id)["send_hourly_cap"], 10);
  EXPECT_EQ(client().result("agent_list")["send_window_sec"], 30);
  client().result("agent_set_send_prefs", {{"agent_id", id}, {"hourly_cap", 5}});

  // The cap is left out here and must still be the 5 stored just before: a preference not named
  // keeps its value.
  EXPECT_EQ(client().result("agent_set_send_prefs",
                            {{"agent_id", id}, {"strict", true}, {"undo_window_sec", 600}}),
            json({{"agent_id", id}, {"send_hourly_cap", 5}, {"send_strict", true},
                  {"send_window_sec", 600}}));
  // The undo window is one setting for the whole engine: set through one agent, it shows for the
  // other as well. strict belongs to the agent and stays false for the other.
  EXPECT_EQ(client().result("agent_set_send_prefs", {{"agent_id", other}})["send_window_sec"], 600);
  EXPECT_EQ(listed_agent(other)["send_strict"], false);

  // 10001, 601 and -1 lie one step outside their ranges. 9.3e18 is a little above the largest
  // signed 64-bit integer, about 9.22e18, so it too must be refused before it is converted.
  const struct {
    const char* key;
    json value;
    const char* message;
  } refused[] = {
      {"hourly_cap", json("5"), "hourly_cap must be a number"},
      {"hourly_cap", json(2.5), "hourly_cap must be an integer"},
      {"hourly_cap", json(10001), "hourly_cap out of range (0..10000; 0 = draft-only)"},
      {"hourly_cap", json(-1), "hourly_cap out of range (0..10000; 0 = draft-only)"},
      {"hourly_cap", json(1e300), "hourly_cap out of range (0..10000; 0 = draft-only)"},
      {"hourly_cap", json(18446744073709551615ull),
       "hourly_cap out of range (0..10000; 0 = draft-only)"},
      {"strict", json(1), "strict must be a boolean"},
      {"undo_window_sec", json(601), "undo_window_sec out of range (0..600)"},
      {"undo_window_sec", json(-1), "undo_window_sec out of range (0..600)"},
      {"undo_window_sec", json(9.3e18), "undo_window_sec out of range (0..600)"},
      {"undo_window_sec", json("30"), "undo_window_sec must be a number"},
  };
  for (const auto& r : refused) {
    EXPECT_EQ(error_of("agent_set_send_prefs", {{"agent_id", id}, {r.key, r.value}}),
              refusal("protocol", r.message, false, ""))
        << r.key << " " << r.value;
  }
  // After all the refusals the values are the ones stored before them.
  EXPECT_EQ(client().result("agent_set_send_prefs", {{"agent_id", id}}),
            json({{"agent_id", id}, {"send_hourly_cap", 5}, {"send_strict", true},
                  {"send_window_sec", 600}}));
  EXPECT_EQ(error_of("agent_set_send_prefs", {{"agent_id", "agt-nope"}}),
            refusal("local", "agent not found", false, ""));

  // A value edited outside the engine reads back clamped here, as stored in the list.
  e.sql("UPDATE agent_meta SET value='20000' WHERE key='send_cap:" + id + "';");
  EXPECT_EQ(client().result("agent_set_send_prefs", {{"agent_id", id}})["send_hourly_cap"], 10000);
  EXPECT_EQ(listed_agent(id)["send_hourly_cap"], 20000);
}

TEST_F(AgentAdminTest, DefaultAgentAndUnknownCommands) {
  std::string id = agent("helper")["agent_id"];
  // The default cannot be cleared: an empty id names no agent.
  EXPECT_EQ(error_of("agent_set_default", {{"agent_id", ""}}),
            refusal("local", "agent not found", false, ""));
  EXPECT_EQ(error_of("agent_set_default", {{"agent_id", "agt-nope"}}),
            refusal("local", "agent not found", false, ""));
  EXPECT_EQ(client().result("agent_set_default", {{"agent_id", id}}),
            json({{"default_agent_id", id}}));
  // Read back through another command, so the default was kept and not merely echoed in the reply.
  EXPECT_EQ(client().result("agent_list")["default_agent_id"], id);

  // The prefix decides which refusal comes back: with "agent_" the name is reported as an unknown
  // agent command; "agentlist" lacks the underscore and is reported as an unknown command.
  EXPECT_EQ(error_of("agent_frobnicate", json::object()),
            refusal("protocol", "unknown agent command: agent_frobnicate", false, ""));
  EXPECT_EQ(error_of("agentlist", json::object()),
            refusal("protocol", "unknown command: agentlist", false, ""));
}

}  // namespace
}  // namespace orvane
