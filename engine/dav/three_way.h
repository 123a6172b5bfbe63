#pragma once
// Three-way merging of one field: an edit made here (mine) and the server's
// copy (theirs), both compared with the version the edit was made on
// (base). What only one side changed takes that side's value; a field both
// sides changed to different values is contested. Lists are merged entry by
// entry, so that what each side added or removed stays.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

namespace orvane {

// Which value a merged field takes.
enum class MergeSide { theirs, mine, contested };

template <class T>
MergeSide three_way(const T& base, const T& mine, const T& theirs) {
  if (mine == base || mine == theirs) return MergeSide::theirs;
  if (theirs == base) return MergeSide::mine;
  return MergeSide::contested;
}

namespace three_way_detail {

template <class T>
bool holds(const std::vector<T>& list, const T& entry) {
  return std::find(list.begin(), list.end(), entry) != list.end();
}

}  // namespace three_way_detail

// A list whose entries are whole values (a phone number with its type): an
// entry one side removed goes, one a side added comes, in mine's order with
// theirs' additions after. The same entry replaced on both sides (removed
// by both, with something new on either that the other lacks) is
// contested: two edits of one number. With mine_wins a contested list is
// mine as it is.
template <class T>
std::vector<T> three_way_list(const std::vector<T>& base, const std::vector<T>& mine,
                              const std::vector<T>& theirs, bool mine_wins, bool& contested) {
  using three_way_detail::holds;
  bool both_removed = false;
  for (const T& b : base) both_removed |= !holds(mine, b) && !holds(theirs, b);
  bool new_on_one_side = false;
  for (const T& m : mine) new_on_one_side |= !holds(base, m) && !holds(theirs, m);
  for (const T& t : theirs) new_on_one_side |= !holds(base, t) && !holds(mine, t);
  contested = both_removed && new_on_one_side;
  if (contested && mine_wins) return mine;

  std::vector<T> out;
  for (const T& m : mine) {
    if (!holds(base, m) || holds(theirs, m)) out.push_back(m);
  }
  for (const T& t : theirs) {
    if (!holds(base, t) && !holds(mine, t)) out.push_back(t);
  }
  return out;
}

// A list whose entries keep their identity (key) while their values change
// (an attendee by address): each key is merged as a field, an entry gone on
// one side counting as changed there. In mine's order, theirs' additions
// after. contested names whether some key is; with mine_wins a contested
// key takes mine's entry.
template <class T, class Key>
std::vector<T> three_way_keyed(const std::vector<T>& base, const std::vector<T>& mine,
                               const std::vector<T>& theirs, Key key, bool mine_wins, bool& contested) {
  auto find = [&key](const std::vector<T>& list, const auto& k) -> std::optional<T> {
    for (const T& e : list) {
      if (key(e) == k) return e;
    }
    return std::nullopt;
  };
  std::vector<decltype(key(std::declval<const T&>()))> keys;
  for (const std::vector<T>* list : {&mine, &theirs, &base}) {
    for (const T& e : *list) {
      if (std::find(keys.begin(), keys.end(), key(e)) == keys.end()) keys.push_back(key(e));
    }
  }
  contested = false;
  std::vector<T> out;
  for (const auto& k : keys) {
    std::optional<T> b = find(base, k), m = find(mine, k), t = find(theirs, k);
    MergeSide side = three_way(b, m, t);
    contested |= side == MergeSide::contested;
    bool take_mine = side == MergeSide::mine || (side == MergeSide::contested && mine_wins);
    const std::optional<T>& kept = take_mine ? m : t;
    if (kept) out.push_back(*kept);
  }
  return out;
}

}  // namespace orvane
