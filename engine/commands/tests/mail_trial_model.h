#pragma once
// The mail trial's model of the server: for each message the trial made
// (known by the token of its text, so a look-alike with the same headers
// is another message), every change anyone made to it, and the states the
// server may hold it in once everything settled.
//
// The second client's changes happened at known moments, each checked on
// the server as it was made. The engine's happened somewhere between the
// command and the moment the trial learnt the queue item was done; a change
// whose item failed, was dropped or whose fate is unknown may have happened
// in that span or not at all (an answer cut after the server acted). The
// states the server may end in are those of every order of the changes
// their spans allow, in which each change found the message where it acts
// (a change said done must have found it). A server state outside them is a
// violation: a message lost, moved or flagged by no one, or a change said
// done that did not happen.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "commands/tests/mail_trial_imap.h"

namespace orvane::trial {

inline constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// One change of a message on the server.
struct Change {
  enum class Kind {
    create,         // the message appears in `to` with `flags`
    flags,          // the flags of `mask` take their values in `flags`
    move,           // to `to`
    remove,         // expunged
    rename_folder,  // its folder `where` (or one above it) is renamed to `to`
    delete_folder,  // its folder `where` is deleted with it
  };
  // How sure the trial is that the change acted.
  enum class Certainty {
    certain,   // it acted, on the message where `where` says
    if_there,  // it acted if the message was in `where` then, else changed nothing
    maybe,     // it may have acted (where the message was in `where`) or not
  };
  Kind kind = Kind::flags;
  Certainty certainty = Certainty::certain;
  bool by_engine = false;
  std::string where = "";  // the folder the message must be in; "" for create
  std::string to = "";
  unsigned mask = 0;
  unsigned flags = 0;
  int64_t start = 0;  // microseconds on the monotonic clock
  int64_t end = 0;
  std::string label = "";  // as the trail tells it
};

// A message as the server holds it: its folder ("" when on none) and flags.
struct Held {
  std::string folder;
  unsigned flags = 0;
  bool operator<(const Held& o) const { return std::tie(folder, flags) < std::tie(o.folder, o.flags); }
  bool operator==(const Held& o) const { return folder == o.folder && flags == o.flags; }
};

inline std::string held_text(const Held& h) {
  return h.folder.empty() ? "gone" : h.folder + " [" + flag_text(h.flags) + "]";
}

// The folder path after renaming from to `to`, when path is from or below it.
inline bool renamed_path(const std::string& path, const std::string& from, const std::string& to,
                         std::string& out) {
  if (path == from) {
    out = to;
    return true;
  }
  if (path.size() > from.size() && path.compare(0, from.size(), from) == 0 && path[from.size()] == '/') {
    out = to + path.substr(from.size());
    return true;
  }
  return false;
}

// Every state the changes may leave the message in.
class Outcomes {
 public:
  explicit Outcomes(std::vector<Change> changes) {
    // The engine stores each flag of a change by a command of its own: one
    // that may not have acted may have acted for some of its flags (while
    // the changes fit the walk's mask).
    auto splits = [](const Change& c) {
      return c.by_engine && c.kind == Change::Kind::flags && c.certainty == Change::Certainty::maybe;
    };
    size_t after_split = 0;
    for (const Change& c : changes)
      if (c.by_engine) after_split += splits(c) ? static_cast<size_t>(std::popcount(c.mask)) : 1;
    for (Change& c : changes) {
      if (splits(c) && after_split < 32)
        for (unsigned bit = 1; bit < c.mask; bit <<= 1)
          if ((c.mask & bit) && c.mask != bit) {
            Change one = c;
            one.mask = bit;
            engine_.push_back(one);
            c.mask &= ~bit;
          }
      (c.by_engine ? engine_ : other_).push_back(std::move(c));
    }
    std::stable_sort(other_.begin(), other_.end(),
                     [](const Change& a, const Change& b) { return a.start < b.start; });
  }

  std::set<Held> possible() {
    finals_.clear();
    seen_.clear();
    walk(0, 0, Held{});
    return finals_;
  }

 private:
  // Whether c acts on a message held as h, and what it makes of it.
  static bool acts(const Change& c, const Held& h, Held& after) {
    after = h;
    switch (c.kind) {
      case Change::Kind::create:
        after = Held{c.to, c.flags};
        return h.folder.empty();
      case Change::Kind::flags:
        if (h.folder != c.where) return false;
        after.flags = (h.flags & ~c.mask) | (c.flags & c.mask);
        return true;
      case Change::Kind::move:
        if (h.folder != c.where && !(c.by_engine && h.folder == c.to)) return false;
        after.folder = c.to;
        return true;
      case Change::Kind::remove:
        if (h.folder != c.where) return false;
        after = Held{};
        return true;
      case Change::Kind::rename_folder:
        return !h.folder.empty() && renamed_path(h.folder, c.where, c.to, after.folder);
      case Change::Kind::delete_folder:
        if (h.folder.empty() || h.folder != c.where) return false;
        after = Held{};
        return true;
    }
    return false;
  }

  // The ways c can be taken on h: the states it may leave (none: this
  // order cannot be).
  static std::vector<Held> taken(const Change& c, const Held& h) {
    Held after;
    const bool acted = acts(c, h, after);
    switch (c.certainty) {
      case Change::Certainty::certain:
        if (acted) return {after};
        return {};
      case Change::Certainty::if_there:
        return {acted ? after : h};
      case Change::Certainty::maybe:
        if (acted && !(after == h)) return {h, after};
        return {h};
    }
    return {};
  }

  void walk(size_t next_other, uint32_t placed, const Held& h) {
    if (!seen_.insert({next_other, placed, h.folder, h.flags}).second) return;
    const bool all_placed = placed == (1u << engine_.size()) - 1;
    if (next_other == other_.size() && all_placed) {
      finals_.insert(h);
      return;
    }
    const Change* other = next_other < other_.size() ? &other_[next_other] : nullptr;
    // The second client's next change, once every engine change that ended
    // before it began is placed.
    if (other) {
      bool due = true;
      for (size_t e = 0; e < engine_.size(); ++e)
        if (!(placed & (1u << e)) && engine_[e].end < other->start) due = false;
      if (due)
        for (const Held& after : taken(*other, h)) walk(next_other + 1, placed, after);
    }
    // An engine change that may come before it, once every engine change
    // that ended before it began is placed (the user's second change of a
    // message said done cannot have acted before the first).
    for (size_t e = 0; e < engine_.size(); ++e) {
      if (placed & (1u << e)) continue;
      if (other && engine_[e].start > other->end) continue;
      bool due = true;
      for (size_t f = 0; f < engine_.size(); ++f)
        if (!(placed & (1u << f)) && engine_[f].end < engine_[e].start) due = false;
      if (!due) continue;
      for (const Held& after : taken(engine_[e], h)) walk(next_other, placed | (1u << e), after);
    }
  }

  std::vector<Change> other_;
  std::vector<Change> engine_;
  std::set<Held> finals_;
  std::set<std::tuple<size_t, uint32_t, std::string, unsigned>> seen_;
};

}  // namespace orvane::trial
