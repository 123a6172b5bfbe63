// list_messages, get_message, list_participant_messages and
// sender_display_names: read access to stored mail. They contact no server
// and write nothing but a plain-text body derived from an HTML one.

#include "commands/command.h"
#include "commands/message_page.h"
#include "commands/sender_names.h"

namespace orvane {

namespace {

// A page of a folder (offset or keyset) or of one tag of the account, with
// the count of all its messages.
json list_messages(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  const std::string folder = in.text("folder", "INBOX");
  const std::string tag = in.text("tag");
  const std::string before_id = in.text("before_id");
  const int64_t before_epoch = in.integer<int64_t>("before_epoch", 0);
  const int offset = in.integer<int>("offset", 0);
  const int limit = read_page_limit(in, 50);
  if (auto refused = in.refusal(call.id)) return *refused;

  Store& store = engine.store;
  int64_t total = 0;
  bool ok = true;
  std::vector<Message> page;
  if (!tag.empty()) {
    page = store.list_message_heads_by_tag(account_id, tag, before_epoch, before_id, limit, &total,
                                           &ok);
  } else if (!before_id.empty() || before_epoch >= 1) {
    page = store.list_message_heads_cursor(account_id, folder, before_epoch, before_id, limit,
                                           &total, &ok);
  } else {
    page = store.list_message_heads(account_id, folder, offset, limit, &total, &ok);
  }
  bool tags_ok = true;
  json heads = attach_tags(store, page, tags_ok);
  if (!ok || !tags_ok) return page_read_failed(call, account_id);
  return Engine::ok(call.id, json{{"messages", std::move(heads)}, {"total", total}});
}

json get_message(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string id = in.required_text("message_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  Store& store = engine.store;
  Message m;
  bool read = true;
  if (!store.get_message(id, m, &read))
    return read ? Engine::fail(call.id, "local", "message not found", false, "")
                : page_read_failed(call, "");
  // A message stored with only an HTML body gets its plain text now, so
  // every reader and the search see the same text from here on.
  if (m.body_text.empty() && !m.body_html.empty() && store.heal_body_text(m.id)) {
    store.get_message(id, m);
  }
  json full = message_full_json(m, store.attachments_of(m.id));
  std::vector<std::string> tags = store.tags_of(m.id);
  if (!tags.empty()) full["tags"] = std::move(tags);
  return Engine::ok(call.id, full);
}

// A page of the account's messages exchanged with one correspondent.
json list_participant_messages(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  const std::string participant = in.text("participant");
  const int64_t before_epoch = in.integer<int64_t>("before_epoch", 0);
  const std::string before_id = in.text("before_id");
  const int limit = read_page_limit(in, 200);
  if (auto refused = in.refusal(call.id)) return *refused;

  Store& store = engine.store;
  int64_t total = 0;
  bool ok = true;
  std::vector<Message> page = store.list_participant_heads(account_id, participant, before_epoch,
                                                           before_id, limit, &total, &ok);
  bool tags_ok = true;
  json heads = attach_tags(store, page, tags_ok);
  if (!ok || !tags_ok) return page_read_failed(call, account_id);
  return Engine::ok(call.id, json{{"messages", std::move(heads)},
                                  {"count", page.size()},
                                  {"total", total},
                                  {"index_complete", store.participants_index_complete()}});
}

json sender_display_names(Engine& engine, const CommandCall& call) {
  std::map<std::string, std::string> names =
      choose_sender_display_names(engine.store.all_message_from_headers());
  const size_t count = names.size();
  return Engine::ok(call.id, json{{"names", std::move(names)}, {"count", count}});
}

}  // namespace

std::span<const Command> read_commands() {
  static const Command commands[] = {
      {"list_messages", list_messages},
      {"get_message", get_message},
      {"list_participant_messages", list_participant_messages},
      {"sender_display_names", sender_display_names},
  };
  return commands;
}

}  // namespace orvane
