/*
 * Turns address text from message headers into lookup keys. The splitting function passes each
 * piece through the single-entry one, and the set drops duplicates.
 */
#include "store/participants.h"

#include "store/base/text.h"

namespace orvane {

std::string participant_key_of_token(const std::string& token) {
  std::string entry = trim_ascii_ws(token);
  if (entry.empty()) return entry;
  std::string key = entry;
  if (entry.back() == '>') {
    size_t open = entry.rfind('<');
    if (open != std::string::npos) {
      std::string inner = entry.substr(open + 1, entry.size() - open - 2);
      if (inner.find('>') == std::string::npos) key = trim_ascii_ws(inner);
    }
  }
  return ascii_lower(key);
}

void participant_add_keys(std::set<std::string>& keys, const std::string& text, bool split) {
  auto add = [&keys](const std::string& piece) {
    std::string key = participant_key_of_token(piece);
    if (!key.empty()) keys.insert(std::move(key));
  };
  if (!split) {
    add(text);
    return;
  }
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    add(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The test follows the add so that the piece after the last comma counts too.
    if (comma == std::string::npos) return;
    start = comma + 1;
  }
}

}  // namespace orvane
