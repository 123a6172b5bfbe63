// search: one keyset page of an account's messages found by full text and
// by header, date and attachment filters.

#include "commands/command.h"
#include "commands/message_page.h"

namespace orvane {

namespace {

// Messages stored with only an HTML body whose text a search derives
// first, so they can be found; a larger backlog waits for later searches.
constexpr int kHealsPerSearch = 25;

json search(Engine& engine, const CommandCall& call) {
  const std::string account_id = js_value(call.args, "account_id", "");
  const std::string query = js_value(call.args, "query", "");
  Store& store = engine.store;
  if (!query.empty()) store.heal_body_text_batch(account_id, kHealsPerSearch);

  const std::string folder = js_value(call.args, "folder", "");
  const std::string from = js_value(call.args, "from", "");
  const std::string to = js_value(call.args, "to", "");
  const int64_t after = js_value<int>(call.args, "after", 0);
  const int64_t before = js_value<int>(call.args, "before", 0);
  int has_attachments = -1;
  if (arg_present(call.args, "has_attachments")) {
    has_attachments = js_value<json>(call.args, "has_attachments", json()) == json(true) ? 1 : 0;
  }
  const int limit = read_page_limit(call, 50);
  const int64_t before_epoch = js_value<long long>(call.args, "before_epoch", 0);
  const std::string before_id = js_value(call.args, "before_id", "");

  int64_t total = 0;
  bool ok = true;
  std::vector<Message> page = store.search(account_id, query, folder, from, to, after, before,
                                           limit, has_attachments, before_epoch, before_id,
                                           &total, &ok);
  bool tags_ok = true;
  json heads = attach_tags(store, page, tags_ok);
  if (!ok || !tags_ok) return page_read_failed(call, account_id);
  return Engine::ok(call.id,
                    json{{"messages", std::move(heads)}, {"count", page.size()}, {"total", total}});
}

}  // namespace

std::span<const Command> search_commands() {
  static const Command commands[] = {
      {"search", search},
  };
  return commands;
}

}  // namespace orvane
