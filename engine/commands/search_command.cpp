// search: one keyset page of an account's messages found by full text and
// by header, date and attachment filters.

#include "commands/command.h"
#include "commands/message_page.h"
#include "commands/search_query.h"

namespace orvane {

namespace {

// Messages stored with only an HTML body whose text a search derives
// first, so they can be found; a larger backlog waits for later searches.
constexpr int kHealsPerSearch = 25;

json search(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  const std::string query = in.text("query");
  check_search_query(in, query);
  const std::string folder = in.text("folder");
  const std::string from = in.text("from");
  const std::string to = in.text("to");
  const int64_t after = in.integer<int64_t>("after", 0);
  const int64_t before = in.integer<int64_t>("before", 0);
  int has_attachments = -1;
  if (in.has("has_attachments")) has_attachments = in.flag("has_attachments", false) ? 1 : 0;
  const int limit = read_page_limit(in, 50);
  const int64_t before_epoch = in.integer<int64_t>("before_epoch", 0);
  const std::string before_id = in.text("before_id");
  if (auto refused = in.refusal(call.id)) return *refused;

  Store& store = engine.store;
  if (!query.empty()) store.heal_body_text_batch(account_id, kHealsPerSearch);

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
