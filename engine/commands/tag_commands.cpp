// set_message_tags and list_tags: local labels on messages. Tags live only
// in the store and are never written to a server.

#include "commands/command.h"
#include "commands/message_lookup.h"
#include "commands/queued_op.h"

namespace orvane {

namespace {

// At most this many tags are taken from one "add" or "remove" list.
constexpr size_t kMaxTagsPerEdit = 50;

// The strings of the array under key, in order, other elements skipped;
// empty when the key holds no array.
std::vector<std::string> read_string_array(const json& args, const char* key) {
  std::vector<std::string> out;
  const json list = js_value<json>(args, key, json());
  if (!list.is_array()) return out;
  for (const json& item : list) {
    if (out.size() == kMaxTagsPerEdit) break;
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

json set_message_tags(Engine& engine, const CommandCall& call) {
  MessageLookup found = find_target_message(engine, call);
  if (found.refusal) return *found.refusal;
  const Message& m = found.message;
  engine.store.set_message_tags(m.id, read_string_array(call.args, "add"),
                                read_string_array(call.args, "remove"));
  folder_changed(engine, m.account_id, m.folder_path);
  // The tags as stored, so a tag the store could not write is not claimed.
  return Engine::ok(call.id, json{{"message_id", m.id}, {"tags", engine.store.tags_of(m.id)}});
}

json list_tags(Engine& engine, const CommandCall& call) {
  json tags = json::array();
  for (const auto& [tag, count] : engine.store.list_tags(js_value(call.args, "account_id", ""))) {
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
