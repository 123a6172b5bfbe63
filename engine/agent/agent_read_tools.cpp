// The read tools: each runs the engine command of its table on the account
// the call concerns, once the agent's tier there is at least "read". A tool
// that names a stored object (a message, a contact, a calendar, an address
// book) concerns that object's account, whatever account the call named.

#include "agent/agent_call.h"
#include "agent/agent_tool_tables.h"

namespace orvane {

namespace {

// The account a stored calendar or address book named by the tool belongs
// to. An id that names nothing leaves the requested account in charge, and
// the command finds nothing under it.
std::string collection_account(Engine& engine, const std::string& tool, const json& args) {
  if (tool == "list_calendar_events") {
    CalendarInfo calendar;
    std::string id = js_value(args, "calendar_id", "");
    if (!id.empty() && engine.store.get_calendar(id, calendar)) return calendar.account_id;
  } else if (tool == "list_contacts") {
    AddressBook book;
    std::string id = js_value(args, "book_id", "");
    if (!id.empty() && engine.store.get_address_book(id, book)) return book.account_id;
  }
  return "";
}

}  // namespace

json run_read_tool(AgentCall& call) {
  Engine& engine = call.engine;
  std::string account = call.requested_account;
  std::string target;

  if (call.tool == "get_message") {
    if (auto refusal = call.require("message_id")) return *refusal;
    std::string message_id = js_value(call.args, "message_id", "");
    Message m;
    if (!engine.store.get_message(message_id, m)) {
      return call.refuse(call.requested_account, message_id, "failed", "message_not_found",
                         "local", "message not found", "");
    }
    account = m.account_id;
    target = message_target(m);
  } else if (call.tool == "get_contact") {
    if (auto refusal = call.require("contact_id")) return *refusal;
    std::string contact_id = js_value(call.args, "contact_id", "");
    Contact c;
    if (!engine.store.get_contact(contact_id, c)) {
      return call.refuse(call.requested_account, contact_id, "failed", "contact_not_found",
                         "local", "contact not found", "");
    }
    account = c.account_id;
    target = c.id;
  } else if (std::string owner = collection_account(engine, call.tool, call.args); !owner.empty()) {
    account = owner;
  }

  if (account.empty()) {
    return call.refuse("", target, "denied", "account_required", "protocol",
                       "account_id is required for this tool", "");
  }
  if (tier_rank(engine.store.agent_grant_tier(call.agent.id, account)) == 0) {
    return call.refuse(account, target, "denied", "account_not_in_scope", "local",
                       "agent has no access to this account", account);
  }

  json sub_args = call.args;
  sub_args["account_id"] = account;
  EngineReply reply =
      run_engine_command(call, read_tools().at(call.tool), std::move(sub_args),
                         "engine read failed");
  if (!reply.ok) {
    return call.refuse(account, target, "failed", reply.message, reply.category, reply.message,
                       account);
  }
  return call.answer(account, target, "", reply.result);
}

}  // namespace orvane
