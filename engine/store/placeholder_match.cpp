#include "store/placeholder_match.h"

#include <limits>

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
  if (placeholder.message_id.empty() || candidate.message_id.empty()) return 1;
  return dated && d <= kMaxDateDistance ? 2 : -1;
}

int placeholder_best_match(const Message& placeholder, const std::vector<Message>& candidates,
                           const std::set<std::string>& used) {
  int best = -1;
  int best_rank = 0;
  int64_t best_distance = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (used.count(candidates[i].id)) continue;
    int64_t distance = 0;
    int rank = placeholder_match_rank(placeholder, candidates[i], &distance);
    if (rank < 0) continue;
    if (best < 0 || rank < best_rank || (rank == best_rank && distance < best_distance)) {
      best = static_cast<int>(i);
      best_rank = rank;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace orvane
