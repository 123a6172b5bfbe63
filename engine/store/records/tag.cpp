#include "store/records/tag.h"

#include <algorithm>

#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

constexpr size_t kMaxTagBytes = 64;

}  // namespace

std::string tag_normalize(const std::string& tag) {
  std::string t = trim_ascii_ws(tag);
  if (t.size() <= kMaxTagBytes) return t;
  // Whole sequences only, so no stored tag ends in half a character; a byte
  // that starts no sequence counts as one.
  size_t keep = 0;
  while (keep < t.size()) {
    size_t len = std::max<size_t>(utf8_sequence_length(t, keep), 1);
    if (keep + len > kMaxTagBytes) break;
    keep += len;
  }
  t.resize(keep);
  return trim_ascii_ws(t);
}

}  // namespace orvane
