// save_draft, list_drafts, get_draft and delete_draft: the client's
// unfinished messages, kept in the store only; nothing here queues work or
// talks to a server.

#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/store_writes.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

namespace {

// The draft is built from the arguments alone, not merged with a stored one: a call with just
// draft_id and subject hands the store an empty body_html. A call without draft_id gets a new id,
// which the client learns from the reply.
json save_draft(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  Draft d;
  d.id = in.text("draft_id");
  if (d.id.empty()) d.id = make_id("dft");
  d.account_id = in.text("account_id");
  d.subject = in.text("subject");
  d.body_html = in.text("body_html");
  d.body_text = in.text("body_text");
  d.to_json = string_list_json(in.texts("to"));
  d.cc_json = string_list_json(in.texts("cc"));
  d.bcc_json = string_list_json(in.texts("bcc"));
  d.attachment_ids_json = string_list_json(in.texts("attachment_ids"));
  // The client's own notes, kept as given.
  if (in.has("extra")) d.extra_json = json_dump_safe(call.args.at("extra"));
  // The one refusal check follows all the reads and comes before the write, so a call with a
  // malformed field stores nothing.
  if (auto refused = in.refusal(call.id)) return *refused;
  d.updated_at = now_epoch();
  if (!engine.store.save_draft(d)) return write_failed(call, "cannot store draft");
  Draft stored;
  engine.store.get_draft(d.id, stored);
  return Engine::ok(call.id, draft_json(stored));
}

// The account_id may be left out; it then goes to the store as the empty string and is not
// refused.
json list_drafts(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json drafts = json::array();
  for (const Draft& d : engine.store.list_drafts(account_id))
    drafts.push_back(draft_json(d));
  return Engine::ok(call.id, json{{"drafts", drafts}});
}

json get_draft(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("draft_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  Draft d;
  if (!engine.store.get_draft(id, d))
    return Engine::fail(call.id, "local", "draft not found", false, "");
  return Engine::ok(call.id, draft_json(d));
}

json delete_draft(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("draft_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  if (!engine.store.delete_draft(id)) {
    // A false from the delete does not say why, so the draft is looked up: still there means the
    // write failed, otherwise there was nothing to delete. Deleting the same draft twice thus
    // answers "draft not found" the second time.
    Draft still;
    if (engine.store.get_draft(id, still)) return write_failed(call, "cannot delete draft");
    return Engine::fail(call.id, "local", "draft not found", false, "");
  }
  return Engine::ok(call.id, json{{"deleted", id}});
}

}  // namespace

std::span<const Command> draft_commands() {
  // Static because the returned span only points at the table, which must outlive the call.
  static const Command commands[] = {
      {"save_draft", save_draft},
      {"list_drafts", list_drafts},
      {"get_draft", get_draft},
      {"delete_draft", delete_draft},
  };
  return commands;
}

}  // namespace orvane
