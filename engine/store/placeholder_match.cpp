/*
 * Pairs local placeholders with server messages in two passes that share two lists: pair holds
 * each placeholder's candidate index, used marks the candidates taken. Equal Message-IDs are
 * settled first, so the second pass cannot claim a candidate that an ID assigns. That pass ranks
 * the remaining combinations through placeholder_match_rank, sorts them and takes them greedily.
 */
#include "store/placeholder_match.h"

#include <algorithm>
#include <limits>
#include <set>

#include "store/base/date_parse.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// A sent copy and its server copy may carry different Message-IDs when the
// server rewrote the header; dates within this window still pair them.
constexpr int64_t kMaxDateDistance = 7200;

}  // namespace

std::string sender_address_key(const std::string& from) {
  size_t first = from.find_first_not_of(" \t");
  if (first == std::string::npos) return std::string();
  size_t last = from.find_last_not_of(" \t");
  std::string key = from.substr(first, last - first + 1);
  if (key.back() == '>') {
    size_t open = key.rfind('<');
    if (open != std::string::npos) key = key.substr(open + 1, key.size() - open - 2);
  }
  return ascii_lower(key);
}

int placeholder_match_rank(const Message& placeholder, const Message& candidate,
                           int64_t* distance) {
  auto report = [distance](int64_t d) {
    if (distance) *distance = d;
  };
  if (!placeholder.message_id.empty() && placeholder.message_id == candidate.message_id) {
    report(0);
    return 0;
  }
  if (placeholder.subject != candidate.subject ||
      sender_address_key(placeholder.from) != sender_address_key(candidate.from)) {
    report(-1);
    return -1;
  }
  const int64_t a = date_epoch_strict(placeholder.date_iso);
  const int64_t b = date_epoch_strict(candidate.date_iso);
  const bool dated = a >= 0 && b >= 0;
  const int64_t d = dated ? (a > b ? a - b : b - a) : std::numeric_limits<int64_t>::max();
  report(d);
  // A missing ID gives rank 1 at any distance, even with an unparsed date; the huge distance then
  // only sorts such a pair behind dated ones.
  if (placeholder.message_id.empty() || candidate.message_id.empty()) return 1;
  // Two differing IDs need both dates: 7200 seconds apart still gives 2, 7201 gives -1.
  return dated && d <= kMaxDateDistance ? 2 : -1;
}

std::vector<int> placeholder_pairs(const std::vector<Message>& placeholders,
                                   const std::vector<Message>& candidates,
                                   const std::function<bool(const Message&)>& may_guess) {
  std::vector<int> pair(placeholders.size(), -1);
  std::vector<bool> used(candidates.size(), false);
  std::set<std::string> placeholder_ids;
  for (const Message& p : placeholders)
    if (!p.message_id.empty()) placeholder_ids.insert(p.message_id);

  for (size_t p = 0; p < placeholders.size(); ++p) {
    if (placeholders[p].message_id.empty()) continue;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (used[c] || candidates[c].message_id != placeholders[p].message_id) continue;
      pair[p] = static_cast<int>(c);
      used[c] = true;
      // Stopping at the first free candidate lets two placeholders with the same ID take two
      // different copies.
      break;
    }
  }

  struct Guess {
    int rank;
    int64_t distance;
    size_t placeholder;
    size_t candidate;
    // The defaulted comparison goes through the members in declaration order, so that order is the
    // sorting priority.
    auto operator<=>(const Guess&) const = default;
  };
  std::vector<Guess> guesses;
  std::vector<int> allowed(candidates.size(), -1);  // may_guess, asked once
  for (size_t p = 0; p < placeholders.size(); ++p) {
    if (pair[p] >= 0 || placeholders[p].origin == MessageOrigin::sent) continue;
    for (size_t c = 0; c < candidates.size(); ++c) {
      const Message& candidate = candidates[c];
      // An empty candidate ID is never in the set, so such a candidate stays open to guesses.
      if (used[c] || placeholder_ids.count(candidate.message_id)) continue;
      int64_t distance = 0;
      const int rank = placeholder_match_rank(placeholders[p], candidate, &distance);
      if (rank < 1) continue;
      if (allowed[c] < 0) allowed[c] = may_guess(candidate) ? 1 : 0;
      if (allowed[c] == 1) guesses.push_back(Guess{rank, distance, p, c});
    }
  }
  std::sort(guesses.begin(), guesses.end());
  for (const Guess& g : guesses) {
    // With distances 50 for placeholder 0 and 10 for placeholder 1 to one candidate at equal rank,
    // placeholder 1 comes first and takes it; the other's guess is skipped here.
    if (pair[g.placeholder] >= 0 || used[g.candidate]) continue;
    pair[g.placeholder] = static_cast<int>(g.candidate);
    used[g.candidate] = true;
  }
  return pair;
}

}  // namespace orvane
