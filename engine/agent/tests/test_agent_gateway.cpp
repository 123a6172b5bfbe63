// The agents' tool gateway through the real engine and socket, on a store
// written before the engine starts: two accounts with folders, messages, a
// calendar, an address book and a contact. What the checks refuse, which
// account a call concerns, and the one audit row of every call, read back
// from the database.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "agent/agent_token.h"
#include "commands/tests/account_daemon.h"
#include "store/base/clock.h"

namespace orvane {
namespace {

// Account ids sort as A before B, which is the order of an agent's grants.
const char kA[] = "acc-a";
const char kB[] = "acc-b";

void add_folder(Store& store, const std::string& account, const std::string& path,
                const std::string& special_use = "") {
  Folder f;
  f.account_id = account;
  f.path = path;
  f.special_use = special_use;
  ASSERT_TRUE(store.upsert_folder(f));
}

std::string add_message(Store& store, const std::string& account, int64_t uid,
                        const std::string& header_id, const std::string& date) {
  Message m;
  m.account_id = account;
  m.folder_path = "INBOX";
  m.uid = uid;
  m.message_id = header_id;
  m.subject = "subject " + std::to_string(uid);
  m.date_iso = date;
  std::string id;
  EXPECT_TRUE(store.upsert_message(m, &id));
  return id;
}

void seed(Store& store) {
  std::string err;
  for (const char* id : {kA, kB}) {
    Account a;
    a.id = id;
    a.email = std::string(id) + "@example.org";
    a.display_name = std::string("Owner of ") + id;
    a.trash_folder = id == std::string(kA) ? "Bin" : "Trash";
    ASSERT_TRUE(store.add_account(a, err)) << err;
    add_folder(store, id, "INBOX");
  }
  add_folder(store, kA, "Bin");
  add_folder(store, kA, "Old Stuff", "\\Trash");
  add_folder(store, kA, "Work/Archives");
  add_folder(store, kB, "INBOX.Archive");

  CalendarInfo cal;
  cal.id = "cal-b";
  cal.account_id = kB;
  cal.path = "/cal/b/";
  cal.name = "B's calendar";
  ASSERT_TRUE(store.upsert_calendar(cal));
  AddressBook book;
  book.id = "book-b";
  book.account_id = kB;
  book.path = "/card/b/";
  ASSERT_TRUE(store.upsert_address_book(book));
  Contact c;
  c.id = "ct-b";
  c.book_id = "book-b";
  c.account_id = kB;
  c.href = "/card/b/1.vcf";
  c.fn = "Bea";
  ASSERT_TRUE(store.upsert_contact(c));
}

class GatewayTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(e.started());
    json agent = client().result("agent_register", json{{"name", "helper"}});
    agent_id = agent["agent_id"];
    token = agent["token"];
  }

  void seed_messages(Store& store) {
    seed(store);
    message_a = add_message(store, kA, 1, "<one@example.org>", "Mon, 01 Jan 2024 10:00:00 +0000");
    old_dup = add_message(store, kA, 2, "<dup@example.org>", "Mon, 01 Jan 2024 10:00:00 +0000");
    new_dup = add_message(store, kA, 3, "<dup@example.org>", "Tue, 02 Jan 2024 10:00:00 +0000");
    message_b = add_message(store, kB, 1, "", "Mon, 01 Jan 2024 10:00:00 +0000");
  }

  EngineClient& client() { return e.client(); }

  void grant(const std::string& account, const std::string& tier) {
    client().result("agent_set_grant", json{{"agent_id", agent_id},
                                            {"account_id", account},
                                            {"tier", tier},
                                            {"risk_acknowledged", true}});
  }

  // The reply of one agent_call with the agent's token; params adds to or
  // replaces the call's own keys.
  json call(const std::string& tool, const json& args = json::object(),
            const json& params = json::object()) {
    json p{{"token", token}, {"tool", tool}, {"args", args}};
    p.update(params);
    return client().call("agent_call", p);
  }

  // The audit rows, oldest first, as [agent_id, account_id, tool, target,
  // result, detail].
  std::vector<std::vector<std::string>> audit() {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& r : e.column(
             "SELECT json_array(agent_id,account_id,tool,target,result,detail) FROM agent_audit "
             "ORDER BY rowid")) {
      rows.push_back(json::parse(r).get<std::vector<std::string>>());
    }
    return rows;
  }
  std::vector<std::string> last_audit() {
    auto rows = audit();
    return rows.empty() ? std::vector<std::string>{} : rows.back();
  }

  std::string agent_id, token;
  std::string message_a, old_dup, new_dup, message_b;  // written by the seed, before e
  AccountDaemon e{[this](Store& store) { seed_messages(store); }};
};

json failure(const std::string& category, const std::string& message, const std::string& owner) {
  return refusal(category, message, false, owner);
}

TEST_F(GatewayTest, TokenChecksComeFirst) {
  json no_token{{"tool", "list_tools"}, {"account_id", kA}};
  EXPECT_EQ(client().call("agent_call", no_token)["error"],
            failure("auth", "unknown agent token", ""));
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{"", kA, "list_tools", "", "denied", "unknown_token"}));
  EXPECT_EQ(call("list_tools", json::object(), {{"token", token + "0"}})["error"],
            failure("auth", "unknown agent token", ""));
  EXPECT_EQ(call("list_tools", json::object(), {{"token", 17}})["error"],
            failure("protocol", "token must be a string", ""));
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{"", "", "list_tools", "", "denied", "invalid_arguments"}));

  // The token works until it is reset; then only the new one does.
  EXPECT_EQ(call("list_tools")["ok"], true);
  std::string fresh = client().result("agent_reset_token", {{"agent_id", agent_id}})["token"];
  EXPECT_EQ(call("list_tools")["error"]["message"], "unknown agent token");
  EXPECT_EQ(call("list_tools", json::object(), {{"token", fresh}})["ok"], true);
  token = fresh;

  client().result("agent_revoke", {{"agent_id", agent_id}});
  EXPECT_EQ(call("delete_message", {{"account_id", kB}})["error"],
            failure("auth", "agent token has been revoked", ""));
  EXPECT_EQ(last_audit(),
            (std::vector<std::string>{agent_id, kB, "delete_message", "", "denied", "token_revoked"}));

  // No clear token in any audit row or in the database.
  std::string stored = EngineDaemon::read_text(e.daemon().db_path()) +
                       EngineDaemon::read_text(e.daemon().db_path() + "-wal");
  EXPECT_EQ(stored.find(fresh.substr(5)), std::string::npos);
  for (const auto& row : audit()) {
    for (const std::string& field : row) EXPECT_EQ(field.find(fresh.substr(5)), std::string::npos);
  }
}

TEST_F(GatewayTest, SkillClientsAreHeldToTheirVersion) {
  const std::string stale =
      "): reinstall the skill package from Orvane's AI Agents page";
  const struct {
    json client;
    const char* have;     // null: the call passes, or is refused as mistyped
    const char* mistyped;
  } cases[] = {
      {{{"kind", "skill"}, {"version", 3}}, "3", nullptr},
      {{{"kind", "skill"}}, "0", nullptr},
      {{{"kind", "skill"}, {"version", -9}}, "-9", nullptr},
      {{{"kind", "skill"}, {"version", 4}}, nullptr, nullptr},
      {{{"kind", "skill"}, {"version", 4.0}}, nullptr, nullptr},
      {{{"kind", "Skill"}, {"version", 1}}, nullptr, nullptr},
      {{{"kind", "cli"}}, nullptr, nullptr},
      {{{"kind", "skill"}, {"version", "4"}}, nullptr, "version must be an integer"},
      {{{"kind", "skill"}, {"version", 4.5}}, nullptr, "version must be an integer"},
      {{{"kind", "skill"}, {"version", 1e300}}, nullptr, "version out of range"},
      {{{"kind", 7}}, nullptr, "kind must be a string"},
      {json("skill"), nullptr, "client must be an object"},
  };
  for (const auto& c : cases) {
    json reply = call("list_tools", json::object(), {{"client", c.client}});
    if (c.mistyped) {
      EXPECT_EQ(reply["error"], failure("protocol", c.mistyped, "")) << c.client;
      EXPECT_EQ(last_audit()[5], "invalid_arguments");
    } else if (c.have) {
      EXPECT_EQ(reply["error"],
                failure("protocol",
                        std::string("skill package version is stale (have ") + c.have +
                            ", need 4" + stale,
                        ""))
          << c.client;
      EXPECT_EQ(last_audit()[5], "skill_version_stale");
    } else {
      EXPECT_EQ(reply["ok"], true) << c.client << reply;
    }
  }
}

TEST_F(GatewayTest, ToolsNoAgentMayUseAndUnknownTools) {
  grant(kA, "send");
  const struct {
    const char* tool;
    json error;
    const char* detail;
  } cases[] = {
      {"empty_trash", failure("local", "delete operations are never permitted for agents", ""),
       "delete_never_permitted"},
      {"delete_message", failure("local", "delete operations are never permitted for agents", ""),
       "delete_never_permitted"},
      {"create_folder",
       failure("local",
               "tool is not available to agents in this version: create_folder (draft/send opens "
               "in P3; folder/contact/calendar writes are outside the v1 scope)",
               ""),
       "tier_insufficient"},
      {"update_calendar_event",
       failure("local",
               "tool is not available to agents in this version: update_calendar_event "
               "(draft/send opens in P3; folder/contact/calendar writes are outside the v1 scope)",
               ""),
       "tier_insufficient"},
      {"List_Tools", failure("protocol", "unknown tool: List_Tools", ""), "unknown_tool"},
      {"", failure("protocol", "unknown tool: ", ""), "unknown_tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, {{"account_id", kA}})["error"], c.error) << c.tool;
    EXPECT_EQ(last_audit(),
              (std::vector<std::string>{agent_id, kA, c.tool, "", "denied", c.detail}));
  }
  json no_tool{{"token", token}};
  EXPECT_EQ(client().call("agent_call", no_tool)["error"],
            failure("protocol", "unknown tool: ", ""));
}

TEST_F(GatewayTest, ListToolsAndAccountsFollowTheGrants) {
  const std::vector<std::string> names{
      "list_accounts",   "list_tools",       "get_contact",  "get_message",
      "list_calendar_events", "list_contacts", "list_folders", "list_messages",
      "search_messages", "archive_message",  "move_message", "set_flags",
      "set_tags",        "snooze_message",   "unsnooze_message", "create_draft",
      "get_draft",       "list_drafts",      "send",         "send_status",
      "update_draft",    "list_questions",   "answer_question"};
  auto accounts_by_tool = [&]() {
    json tools = call("list_tools")["result"]["tools"];
    std::vector<std::string> listed;
    std::map<std::string, json> out;
    for (const json& t : tools) {
      listed.push_back(t["name"]);
      out[t["name"]] = t["accounts"];
    }
    EXPECT_EQ(listed, names);
    return out;
  };
  for (const auto& [name, accounts] : accounts_by_tool()) EXPECT_EQ(accounts, json::array()) << name;
  EXPECT_EQ(call("list_accounts")["result"], json({{"accounts", json::array()}}));

  grant(kA, "read");
  grant(kB, "send");
  auto tools = accounts_by_tool();
  for (const char* name : {"list_accounts", "get_message", "search_messages", "list_contacts"}) {
    EXPECT_EQ(tools[name], json({kA, kB})) << name;
  }
  for (const char* name : {"set_flags", "archive_message", "send", "update_draft"}) {
    EXPECT_EQ(tools[name], json({kB})) << name;
  }
  for (const char* name : {"list_tools", "list_questions", "answer_question"}) {
    EXPECT_EQ(tools[name], json::array()) << name;
  }

  grant(kA, "none");
  EXPECT_EQ(call("list_accounts", json::object(), {{"account_id", kA}})["result"],
            json({{"accounts",
                   {{{"id", kB}, {"email", "acc-b@example.org"}, {"display_name", "Owner of acc-b"},
                     {"tier", "send"}}}}}));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, "", "list_accounts", "", "ok", ""}));
}

TEST_F(GatewayTest, ReadToolsAreCheckedOnTheAccountOfWhatTheyTouch) {
  grant(kA, "read");
  const struct {
    const char* tool;
    json args;
    json params;
    json error;
    std::vector<std::string> audit;  // account, target, result, detail
  } cases[] = {
      {"list_folders", json::object(), json::object(),
       failure("protocol", "account_id is required for this tool", ""),
       {"", "", "denied", "account_required"}},
      {"list_folders", {{"account_id", kB}}, json::object(),
       failure("local", "agent has no access to this account", kB),
       {kB, "", "denied", "account_not_in_scope"}},
      // The call's own account wins over the tool's.
      {"list_messages", {{"account_id", kA}}, {{"account_id", kB}},
       failure("local", "agent has no access to this account", kB),
       {kB, "", "denied", "account_not_in_scope"}},
      {"get_message", {{"message_id", "msg-nope"}}, {{"account_id", kA}},
       failure("local", "message not found", ""),
       {kA, "msg-nope", "failed", "message_not_found"}},
      {"get_contact", {{"contact_id", "ct-nope"}}, {{"account_id", kA}},
       failure("local", "contact not found", ""),
       {kA, "ct-nope", "failed", "contact_not_found"}},
      // Objects of B, named in a call on A, are checked on B.
      {"get_contact", {{"contact_id", "ct-b"}}, {{"account_id", kA}},
       failure("local", "agent has no access to this account", kB),
       {kB, "ct-b", "denied", "account_not_in_scope"}},
      {"list_calendar_events", {{"calendar_id", "cal-b"}}, {{"account_id", kA}},
       failure("local", "agent has no access to this account", kB),
       {kB, "", "denied", "account_not_in_scope"}},
      {"list_contacts", {{"book_id", "book-b"}, {"account_id", kA}}, json::object(),
       failure("local", "agent has no access to this account", kB),
       {kB, "", "denied", "account_not_in_scope"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.tool, c.args, c.params)["error"], c.error) << c.tool << " " << c.args;
    std::vector<std::string> expected{agent_id, c.audit[0], c.tool};
    expected.insert(expected.end(), c.audit.begin() + 1, c.audit.end());
    EXPECT_EQ(last_audit(), expected) << c.tool << " " << c.args;
  }
  // A message of B named in a call on A: checked on B, named by its id
  // (it has no Message-ID).
  EXPECT_EQ(call("get_message", {{"message_id", message_b}}, {{"account_id", kA}})["error"],
            failure("local", "agent has no access to this account", kB));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, kB, "get_message", message_b,
                                                    "denied", "account_not_in_scope"}));
}

TEST_F(GatewayTest, OrganizeChecksBeforeTheCommandRuns) {
  grant(kA, "organize");
  grant(kB, "read");
  auto on_a = [&](const std::string& tool, json args) {
    args["message_id"] = message_a;
    return call(tool, args)["error"];
  };
  const std::string trash =
      "moving a message into the trash is a delete operation and is never permitted for agents";
  const struct {
    const char* tool;
    json args;
    json error;
    const char* detail;
  } cases[] = {
      {"set_flags", json::object(), failure("protocol", "set_flags needs seen and/or flagged", kA),
       "nothing_to_set"},
      {"snooze_message", json::object(), failure("protocol", "snooze_message needs due_at_ms", kA),
       "due_at_ms_required"},
      {"snooze_message", {{"due_at_ms", 0}}, failure("protocol", "snooze_message needs due_at_ms", kA),
       "due_at_ms_required"},
      {"snooze_message", {{"due_at_ms", -5}}, failure("protocol", "snooze_message needs due_at_ms", kA),
       "due_at_ms_required"},
      {"snooze_message", {{"due_at_ms", "1900000000000"}},
       failure("protocol", "snooze_message needs due_at_ms", kA), "due_at_ms_required"},
      {"move_message", json::object(), failure("protocol", "dest_folder is required", kA),
       "dest_required"},
      {"move_message", {{"dest_folder", "Bin"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "INBOX/Trash"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "Deleted Items"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "Old Stuff"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "INBOX.Trash"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "deleted MESSAGES"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      // Names the move command takes to the account's trash ("Old Stuff").
      {"move_message", {{"dest_folder", "Trash Can"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
      {"move_message", {{"dest_folder", "已删除"}}, failure("local", trash, kA),
       "move_to_trash_never_permitted"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_a(c.tool, c.args), c.error) << c.tool << " " << c.args;
    EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, kA, c.tool, "<one@example.org>",
                                                      "denied", c.detail}))
        << c.tool << " " << c.args;
  }
  // An argument of the wrong type is refused before the tool looks for
  // anything, audited with the agent's name on it.
  EXPECT_EQ(call("set_flags", {{"message_id", message_a}, {"seen", "yes"}},
                 {{"account_id", kA}})["error"],
            failure("protocol", "seen must be a boolean", ""));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, kA, "set_flags", "", "denied",
                                                    "invalid_arguments"}));

  // Read on B is not enough to organize there.
  EXPECT_EQ(call("set_flags", {{"message_id", message_b}, {"seen", true}})["error"],
            failure("local", "tool requires the organize tier on this account: set_flags", kB));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, kB, "set_flags", message_b, "denied",
                                                    "tier_insufficient"}));
  grant(kB, "organize");
  EXPECT_EQ(call("archive_message", {{"message_id", message_b}})["error"],
            failure("local", "account has no archive folder", kB));
  EXPECT_EQ(last_audit()[5], "no_archive_folder");

  // Found by the newest message with that Message-ID in the named account.
  EXPECT_EQ(call("set_flags", {{"header_message_id", "<dup@example.org>"}, {"account_id", kB}},
                 {{"account_id", kA}})["error"],
            failure("local", "message not found", ""));
  EXPECT_EQ(last_audit(), (std::vector<std::string>{agent_id, kA, "set_flags", "", "failed",
                                                    "message_not_found"}));
  EXPECT_EQ(call("move_message", {{"header_message_id", "<dup@example.org>"},
                                  {"account_id", kA},
                                  {"dest_folder", "Trash"}})["error"]["message"],
            trash);
  EXPECT_EQ(last_audit()[3], "<dup@example.org>");
}

TEST_F(GatewayTest, EveryCallLeavesOneAuditRowAfterPruning) {
  client().result("agent_set_retention", {{"days", 1}});
  e.sql("INSERT INTO agent_audit(id,ts) VALUES('aud-old', " + std::to_string(now_epoch() - 86401) +
        ");");
  grant(kA, "organize");
  size_t before = audit().size();
  json calls[] = {
      json{{"token", token}, {"tool", "list_tools"}},
      json{{"tool", "list_tools"}},
      json{{"token", token}, {"tool", "nope"}},
      json{{"token", token}, {"tool", "delete_folder"}},
      json{{"token", token}, {"tool", "get_message"}, {"args", {{"message_id", "x"}}}},
      json{{"token", token}, {"tool", "set_flags"}, {"args", {{"message_id", message_a}}}},
      json{{"token", token}, {"tool", "list_folders"}, {"args", "not an object"}},
  };
  for (const json& p : calls) client().call("agent_call", p);
  EXPECT_EQ(e.column("SELECT COUNT(*) FROM agent_audit WHERE id='aud-old'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(audit().size(), before - 1 + std::size(calls));
}

}  // namespace
}  // namespace orvane
