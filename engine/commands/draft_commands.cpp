// save_draft, list_drafts, get_draft and delete_draft: the client's
// unfinished messages, kept in the store only; nothing here queues work or
// talks to a server.

#include "commands/command.h"
#include "store/clock.h"
#include "store/ids.h"

namespace orvane {

namespace {

// An array argument as stored JSON text; any other value keeps nothing.
std::string array_field_json(const json& args, const char* key) {
  return arg_present(args, key) && args.at(key).is_array() ? json_dump_safe(args.at(key)) : "[]";
}

json save_draft(Engine& engine, const CommandCall& call) {
  const json& args = call.args;
  Draft d;
  d.id = js_value(args, "draft_id", "");
  if (d.id.empty()) d.id = make_id("dft");
  d.account_id = js_value(args, "account_id", "");
  d.subject = js_value(args, "subject", "");
  d.body_html = js_value(args, "body_html", "");
  d.body_text = js_value(args, "body_text", "");
  d.to_json = array_field_json(args, "to");
  d.cc_json = array_field_json(args, "cc");
  d.bcc_json = array_field_json(args, "bcc");
  d.attachment_ids_json = array_field_json(args, "attachment_ids");
  if (arg_present(args, "extra") && !args.at("extra").is_null())
    d.extra_json = json_dump_safe(args.at("extra"));
  d.updated_at = now_epoch();
  if (!engine.store.save_draft(d)) return Engine::fail(call.id, "local", "cannot store draft", false, "");
  Draft stored;
  engine.store.get_draft(d.id, stored);
  return Engine::ok(call.id, draft_json(stored));
}

json list_drafts(Engine& engine, const CommandCall& call) {
  json drafts = json::array();
  for (const Draft& d : engine.store.list_drafts(js_value(call.args, "account_id", "")))
    drafts.push_back(draft_json(d));
  return Engine::ok(call.id, json{{"drafts", drafts}});
}

json get_draft(Engine& engine, const CommandCall& call) {
  Draft d;
  if (!engine.store.get_draft(js_value(call.args, "draft_id", ""), d))
    return Engine::fail(call.id, "local", "draft not found", false, "");
  return Engine::ok(call.id, draft_json(d));
}

json delete_draft(Engine& engine, const CommandCall& call) {
  std::string id = js_value(call.args, "draft_id", "");
  if (!engine.store.delete_draft(id)) return Engine::fail(call.id, "local", "draft not found", false, "");
  return Engine::ok(call.id, json{{"deleted", id}});
}

}  // namespace

std::span<const Command> draft_commands() {
  static const Command commands[] = {
      {"save_draft", save_draft},
      {"list_drafts", list_drafts},
      {"get_draft", get_draft},
      {"delete_draft", delete_draft},
  };
  return commands;
}

}  // namespace orvane
