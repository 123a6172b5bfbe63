/*
 * Merges two edited versions of a contact against their common base, one field at a time.
 * visit_contact_fields supplies each field's name and member pointer, and the field's type picks
 * the merge rule in merged_value. Contested names are collected in visiting order beside the
 * merged contact.
 */
#include "dav/contact_merge.h"

#include <algorithm>
#include <type_traits>

#include "dav/contact_fields.h"
#include "dav/three_way.h"

namespace orvane {

namespace {

std::string same_text(const std::string& s) { return s; }

// The merge of one field's three values; contested set when both sides
// changed it otherwise.
template <class T>
T merged_value(const T& base, const T& mine, const T& theirs, bool mine_wins, bool& contested) {
  if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    // Groups are a set: what each side added or removed stays.
    return three_way_keyed(base, mine, theirs, same_text, mine_wins, contested);
  } else if constexpr (std::is_same_v<T, std::string>) {
    MergeSide side = three_way(base, mine, theirs);
    contested = side == MergeSide::contested;
    // A contested text cannot be combined, so one side is taken whole; when only theirs changed,
    // or neither did, theirs is right.
    return side == MergeSide::mine || (contested && mine_wins) ? mine : theirs;
  } else {
    return three_way_list(base, mine, theirs, mine_wins, contested);
  }
}

}  // namespace

ContactMerge contact_merge(const Contact& base, const Contact& mine, const Contact& theirs,
                           const std::vector<std::string>& unresolved, bool mine_wins) {
  // Starting from mine keeps mine's value in whatever the visitor does not pass over.
  ContactMerge out{mine, {}};
  visit_contact_fields([&](const char* name, auto member) {
    bool contested = false;
    if (std::find(unresolved.begin(), unresolved.end(), name) != unresolved.end()) {
      // Without a known base, only equality can be judged: mine "A" and theirs "B" give "B" when
      // mine_wins is false, and the field is still reported.
      contested = !(mine.*member == theirs.*member);
      out.contact.*member = contested && !mine_wins ? theirs.*member : mine.*member;
    } else {
      out.contact.*member = merged_value(base.*member, mine.*member, theirs.*member, mine_wins, contested);
    }
    if (contested) out.contested.push_back(name);
  });
  return out;
}

std::vector<std::string> contact_fields_otherwise(const Contact& a, const Contact& b) {
  std::vector<std::string> names;
  visit_contact_fields([&](const char* name, auto member) {
    if (!(a.*member == b.*member)) names.push_back(name);
  });
  return names;
}

}  // namespace orvane
