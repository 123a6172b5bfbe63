// The organize tools: flags, moves, archiving, tags and snoozes of one
// stored message, run as the engine's own commands on the message's
// account once the agent holds "organize" or "send" there. The sub-request
// is built afresh from the message and the few arguments each tool takes.

#include <optional>

#include "agent/agent_call.h"
#include "agent/agent_folder_rules.h"
#include "agent/agent_tool_tables.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/snooze_folders.h"
#include "runtime/server_folder.h"
#include "runtime/trash_destination.h"
#include "store/base/text.h"

namespace orvane {

namespace {

constexpr char kTagNotShownAsWritten[] =
    "a tag must not contain a control character, a line break, a reordering mark or a "
    "zero-width character";

// The message by its id or, failing that, by its Message-ID header in the
// account the tool's arguments name (the newest such message).
bool find_message(Engine& engine, const json& args, Message& out) {
  if (engine.store.get_message(js_value(args, "message_id", ""), out)) return true;
  std::string header = js_value(args, "header_message_id", "");
  return !header.empty() &&
         engine.store.get_message_by_header_id(js_value(args, "account_id", ""), header, out);
}

const char* bit(bool b) { return b ? "1" : "0"; }

// What an organize tool's checks come to: the sub-request's arguments and
// the audit detail, or a refusal already audited.
struct Prepared {
  json args;
  std::string detail;
  bool moves = false;  // the command may queue a move for the server
  std::optional<json> refusal;
};

Prepared prepare(AgentCall& call, const Message& m, const std::string& target) {
  Engine& engine = call.engine;
  const json& args = call.args;
  const std::string& account = m.account_id;
  auto refuse = [&](const char* result, const char* detail, const char* category,
                    const char* message) {
    Prepared p;
    p.refusal = call.refuse(account, target, result, detail, category, message, account);
    return p;
  };

  Prepared p;
  p.args = json{{"message_id", m.id}, {"account_id", account}};
  std::string dest;
  if (call.tool == "set_flags") {
    ArgReader in(args);
    if (!in.has("seen") && !in.has("flagged")) {
      return refuse("denied", "nothing_to_set", "protocol", "set_flags needs seen and/or flagged");
    }
    bool seen = in.flag("seen", m.seen);
    bool flagged = in.flag("flagged", m.flagged);
    if (in.has("seen")) p.args["seen"] = seen;
    if (in.has("flagged")) p.args["flagged"] = flagged;
    p.detail = std::string("seen:") + bit(m.seen) + "->" + bit(seen) + " flagged:" +
               bit(m.flagged) + "->" + bit(flagged);
  } else if (call.tool == "set_tags") {
    // A tag an agent adds is shown to the user as one line, as written: no
    // line break, and no mark that makes it show as another tag.
    for (const json& tag : js_value<json>(args, "add", json::array())) {
      if (!tag.is_string()) continue;  // the command refuses it
      const std::string& text = tag.get_ref<const std::string&>();
      if (breaks_a_line(text) || has_hidden_mark(text)) {
        return refuse("denied", "tag_not_shown_as_written", "protocol", kTagNotShownAsWritten);
      }
    }
    for (const char* key : {"add", "remove"}) {
      if (args.contains(key)) p.args[key] = args.at(key);
    }
    p.detail = "tags";
  } else if (call.tool == "snooze_message") {
    // A due time given as text, or not after the epoch, is none.
    long long due = js_value<long long>(args, "due_at_ms", 0);
    if (due < 1) {
      return refuse("denied", "due_at_ms_required", "protocol", "snooze_message needs due_at_ms");
    }
    p.args["due_at_ms"] = due;
    p.args["preset"] = "agent";
    p.detail = "snooze";
    dest = snooze_folder(engine.store, account);
  } else if (call.tool == "unsnooze_message") {
    p.detail = "unsnooze";
    dest = inbox_folder(engine.store, account);
  } else if (call.tool == "move_message") {
    dest = js_value(args, "dest_folder", "");
    if (dest.empty()) return refuse("denied", "dest_required", "protocol", "dest_folder is required");
  } else if (call.tool == "archive_message") {
    dest = archive_folder(engine.store.list_folders(account));
    if (dest.empty()) {
      return refuse("failed", "no_archive_folder", "local", "account has no archive folder");
    }
  }
  // A snooze or unsnooze without its folder moves nothing: the command
  // refuses it.
  if (dest.empty()) return p;

  // Every tool that moves mail is held to the trash rule, whoever picks the
  // folder: another client may have made the account's snooze folder its
  // trash.
  Account a;
  const bool has_account = engine.store.get_account(account, a);
  const std::vector<Folder> folders = engine.store.list_folders(account);
  // The move command takes a folder's role name ("Deleted", a localised
  // name) to the account's folder of that role, so the folder the message
  // would land in is tested as well as the name given.
  const std::string lands_in = has_account ? resolve_server_folder(engine.store, a, dest) : dest;
  const Account* known = has_account ? &a : nullptr;
  if (is_trash_destination(dest, known, folders) ||
      is_trash_destination(lands_in, known, folders)) {
    return refuse("denied", "move_to_trash_never_permitted", "local", kTrashMoveRefusal);
  }
  p.moves = true;
  if (call.tool == "move_message" || call.tool == "archive_message") {
    // Only into a folder the user sees: mail moved anywhere else would be
    // out of the user's view, and a folder the store does not know yet may
    // be a trash it has not learnt of. Nor into one the server no longer
    // holds: its move would only come back.
    if (!move_destination_known(folders, m, lands_in)) {
      return refuse("denied", "dest_not_found", "local", kDestinationNotFound);
    }
    p.args["dest_folder"] = dest;
    p.detail = m.folder_path + "->" + dest;
  }
  return p;
}

json organize_step(AgentCall& call) {
  if (js_value(call.args, "header_message_id", "").empty()) {
    if (auto refusal = call.require("message_id")) return *refusal;
  }
  Store& store = call.engine.store;
  Message m;
  if (!find_message(call.engine, call.args, m)) {
    return call.refuse(call.requested_account, js_value(call.args, "message_id", ""), "failed",
                       "message_not_found", "local", "message not found", "");
  }
  const std::string& account = m.account_id;
  std::string target = message_target(m);
  if (tier_rank(store.agent_grant_tier(call.agent.id, account)) < 2) {
    return call.refuse(account, target, "denied", "tier_insufficient", "local",
                       "tool requires the organize tier on this account: " + call.tool, account);
  }

  Prepared p = prepare(call, m, target);
  if (p.refusal) return *p.refusal;
  const bool moves = p.moves;
  EngineReply reply;
  reply.category = "local";
  reply.message = "cannot store the change";  // when the step's own part could not be opened
  bool marked = true;
  // A move queued for the server is marked as the agent's, for the queue
  // to test its destination again against the server's folders; unmarked,
  // it is not made. A move of mail the server never had queues nothing.
  const bool stored = store.write_within_transaction([&] {
    reply = run_engine_command(call, organize_tools().at(call.tool), p.args,
                               "engine organize failed");
    const std::string queued = js_value(reply.result, "queued_op", "");
    if (!reply.ok || !moves || queued.empty()) return reply.ok;
    marked = store.queue_mark_agent_move(queued, call.agent.id);
    return marked;
  });
  if (!reply.ok) {
    return call.refuse(account, target, "failed", reply.message, reply.category, reply.message,
                       account);
  }
  if (!marked) return call.failed(account, target, "move_not_marked", "cannot queue operation");
  // The command's writes can still be undone when their part of the step
  // is closed; the agent is told of a change only once it stands.
  if (!stored) return call.failed(account, target, "change_not_stored", "cannot store the change");
  return call.answer(account, target, p.detail, reply.result);
}

}  // namespace

// The checks, the change and the audit row are one store step: a call
// under way when the user took the tier back or revoked the token changes
// nothing after the user was told so.
json run_organize_tool(AgentCall& call) {
  return one_store_step(call, "change_not_stored", "cannot store the change",
                        [&] { return organize_step(call); });
}

}  // namespace orvane
