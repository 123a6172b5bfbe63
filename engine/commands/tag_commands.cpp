// set_message_tags and list_tags: local labels on messages. Tags live only
// in the store and are never written to a server.

#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/message_lookup.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"

namespace orvane {

namespace {

// At most this many tags are taken from one "add" or "remove" list.
constexpr size_t kMaxTagsPerEdit = 50;

// A tag given longer than this is refused, as a label field would not take
// it: the store keeps a tag's first 64 bytes, and one of four times that
// (64 characters of four bytes with blanks around them) is no label.
constexpr size_t kMaxTagBytes = 256;

// The first kMaxTagsPerEdit tags of the list under key.
std::vector<std::string> read_tags(ArgReader& in, const char* key) {
  std::vector<std::string> tags = in.texts(key);
  if (tags.size() > kMaxTagsPerEdit) tags.resize(kMaxTagsPerEdit);
  for (const std::string& tag : tags) {
    if (tag.size() > kMaxTagBytes)
      in.refuse("tag too long (at most " + std::to_string(kMaxTagBytes) + " bytes)");
  }
  return tags;
}

json set_message_tags(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  ArgReader in(call.args);
  const std::vector<std::string> add = read_tags(in, "add");
  const std::vector<std::string> remove = read_tags(in, "remove");
  if (auto refused = in.refusal(call.id)) return *refused;
  if (!engine.store.set_message_tags(m.id, add, remove))
    return write_failed(call, "cannot store message tags");
  folder_changed(engine, m.account_id, m.folder_path);
  return Engine::ok(call.id, json{{"message_id", m.id}, {"tags", engine.store.tags_of(m.id)}});
}

json list_tags(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  json tags = json::array();
  for (const auto& [tag, count] : engine.store.list_tags(account_id)) {
    tags.push_back(json{{"tag", tag}, {"count", count}});
  }
  return Engine::ok(call.id, json{{"tags", std::move(tags)}});
}

}  // namespace

std::span<const Command> tag_commands() {
  static const Command commands[] = {
      {"set_message_tags", set_message_tags},
      {"list_tags", list_tags},
  };
  return commands;
}

}  // namespace orvane
