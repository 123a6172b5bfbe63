/*
 * Picks one display name per sender address in two passes over plain data, without touching the
 * store. The first pass splits each From header into address and name, drops unusable ones and
 * tallies the rest by address and name. The second takes the best tally for each address.
 */
#include "commands/sender_names.h"

#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

// Counted in bytes, not characters: 40 CJK characters of three bytes each make 120 and still pass,
// a 41st does not.
constexpr size_t kMaxNameBytes = 120;

// Only the ends are trimmed. For " Ann " b is 1 and e is 3, so three characters are kept; text of
// nothing but whitespace gives "".
std::string trim_header_ws(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// A quoted name without its quotes, backslash escapes undone; the
// backslash right before the closing quote has nothing to escape and stays.
std::string unquote(const std::string& name) {
  // A lone quote is both first and last character, yet no pair, so it is returned as it stands.
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return name;
  const std::string inner = name.substr(1, name.size() - 2);
  std::string out;
  for (size_t i = 0; i < inner.size(); ++i) {
    if (inner[i] == '\\' && i + 1 < inner.size()) ++i;
    out += inner[i];
  }
  // Trimmed again, since spaces just inside the quotes were out of reach before.
  return trim_header_ws(out);
}

struct Tally {
  int64_t count = 0;
  int64_t latest = 0;
};

}  // namespace

std::map<std::string, std::string> choose_sender_display_names(
    const std::vector<std::pair<std::string, int64_t>>& from_headers) {
  std::map<std::string, std::map<std::string, Tally>> tally;
  for (const auto& [header, date] : from_headers) {
    // The last brackets count, so a "<" inside the name does no harm. Without a pair the whole
    // header is the address and the name stays empty, which passes it over below.
    size_t lt = header.rfind('<');
    size_t gt = header.rfind('>');
    std::string address = header;
    std::string name;
    if (lt != std::string::npos && gt != std::string::npos && gt > lt) {
      address = header.substr(lt + 1, gt - lt - 1);
      name = header.substr(0, lt);
    }
    address = ascii_lower(trim_header_ws(address));
    name = unquote(trim_header_ws(name));

    if (address.find('@') == std::string::npos || address.find(' ') != std::string::npos) continue;
    if (name.empty() || name.size() > kMaxNameBytes || name.find("=?") != std::string::npos ||
        !utf8_valid_strict(name)) {
      continue;
    }
    const std::string lowered = ascii_lower(name);
    if (lowered == address || lowered == address.substr(0, address.find('@'))) continue;

    Tally& t = tally[address][name];
    ++t.count;
    // The first message sets latest whatever its date; otherwise a date before the epoch would
    // lose to the initial 0.
    if (t.count == 1 || date > t.latest) t.latest = date;
  }

  std::map<std::string, std::string> names;
  for (const auto& [address, by_name] : tally) {
    const std::string* best = nullptr;
    Tally best_tally;
    // Names come in byte order, so on a full tie the first one stays.
    for (const auto& [name, t] : by_name) {
      // With "Ann" on 3 messages, the newest at 100, and "Ann B" on 3, the newest at 200, the
      // counts tie and "Ann B" wins.
      if (!best || t.count > best_tally.count ||
          (t.count == best_tally.count && t.latest > best_tally.latest)) {
        best = &name;
        best_tally = t;
      }
    }
    // best is never null here: an address enters tally only together with a name.
    names[address] = *best;
  }
  return names;
}

}  // namespace orvane
