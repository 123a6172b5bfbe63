/*
 * Reads the page size, turns stored messages into tagged head views and words the refusal for a
 * failed store read.
 */
#include "commands/message_page.h"

namespace orvane {

int read_page_limit(ArgReader& in, int def) {
  const int64_t limit = in.integer<int64_t>("limit", def);
  // The range is checked on the 64-bit value, before the cast: 4294967301 gives 1000, where a cast
  // first could give 5. A limit of 0 stays 0.
  return limit < 0 || limit > kMaxPageLimit ? kMaxPageLimit : static_cast<int>(limit);
}

json attach_tags(Store& store, const std::vector<Message>& page, bool& ok) {
  std::vector<std::string> ids;
  ids.reserve(page.size());
  for (const Message& m : page) ids.push_back(m.id);
  const std::map<std::string, std::vector<std::string>> tags = store.tags_map(ids, &ok);
  json heads = json::array();
  for (const Message& m : page) {
    json head = message_head_json(m);
    auto found = tags.find(m.id);
    if (found != tags.end()) head["tags"] = found->second;
    heads.push_back(std::move(head));
  }
  return heads;
}

json page_read_failed(const CommandCall& call, const std::string& account_id) {
  return Engine::fail(call.id, "local", "message store could not be read", true, account_id);
}

}  // namespace orvane
