#pragma once
// What the seeded trial expects of every field it follows (see
// dav_trial_texts.h), kept as the writes are made. Each value the user or
// the phone writes is a node whose parents are the values its writer saw:
// the engine's listing for the user, the server's copy for the phone (which
// writes under If-Match, so it saw exactly what it replaced). A write
// supersedes what its writer saw (a user's write, the user's earlier writes
// of the field too); two writes neither of which saw the other are
// concurrent. A deletion writes kGone into every field of the resource,
// a creation writes every field on kGone. A change the user dropped is
// taken out: the writes made on it count as made on what it was made on;
// one the server had taken already (its answer lost) may stay there.
//
// At quiescence the server's value of each field must be one no write has
// superseded (a head); every user value no write superseded must be on the
// server or held by a conflict the engine keeps; a phone value no write
// superseded gives way only to a user value (the user changed the field
// too); a value the engine restored beside the user's (a conflict taken
// back onto the server's deletion) gives way to any other. A user value
// kept in a conflict waits for the user: the server may hold what it was
// made on. An occurrence excluded stays excluded where the series is gone,
// and an exclusion made while the phone deleted the series is carried out.

#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvane::trial {

// Every field's value while the server holds no such resource.
const char kGone[] = "(gone)";

enum class Who { start, user, phone, restored };

inline const char* who_name(Who who) {
  switch (who) {
    case Who::start: return "nobody";
    case Who::user: return "the user";
    case Who::phone: return "the phone";
    case Who::restored: return "the user's taken-back copy";
  }
  return "";
}

struct Node {
  std::string text;
  Who who;
  std::vector<int> parents;
  bool alive;
  int step;              // the step of the trail that wrote it
  bool taken = false;    // dropped once the server had taken it: it may stay there
};

class FieldHistory {
 public:
  FieldHistory() { nodes_.push_back({kGone, Who::start, {}, true, 0}); }

  // Writes text, made on the values its writer saw (each standing for
  // every write of that text still counted); its index. A user's write
  // also supersedes the user's earlier ones still counted: the user wants
  // the field as now written, whatever the listing showed meanwhile (the
  // server's copy, where a conflict took an earlier one off).
  int write(const std::string& text, Who who, const std::set<std::string>& seen, int step) {
    std::vector<int> parents;
    if (who == Who::user) {
      for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
        if (nodes_[i].alive && nodes_[i].who == Who::user) parents.push_back(i);
    }
    for (const std::string& parent : seen) {
      std::vector<int> of_text;
      // A dropped write the server had taken may be what the writer saw.
      for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
        if ((nodes_[i].alive || nodes_[i].taken) && nodes_[i].text == parent) of_text.push_back(i);
      if (of_text.empty()) {
        for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
          if (nodes_[i].text == parent) of_text.push_back(i);
      }
      parents.insert(parents.end(), of_text.begin(), of_text.end());
    }
    nodes_.push_back({text, who, std::move(parents), true, step});
    return static_cast<int>(nodes_.size()) - 1;
  }

  // Takes a write out (a change the user dropped, or one never made);
  // taken when the server had it already.
  void drop(int index, bool taken = false) {
    nodes_[index].alive = false;
    nodes_[index].taken = taken;
  }

  const Node& node(int index) const { return nodes_[index]; }

  // Whether anyone wrote text (or the field started as it).
  bool knows(const std::string& text) const {
    for (const Node& n : nodes_)
      if (n.text == text) return true;
    return false;
  }

  // The user's writes of text still counted.
  std::vector<int> user_writes(const std::string& text) const {
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (nodes_[i].alive && nodes_[i].who == Who::user && nodes_[i].text == text) out.push_back(i);
    return out;
  }

  // The writes counted that no counted write was made on. The user's
  // writes of a value kept in a conflict wait for the user, and so do the
  // user's own writes they were made on that the server does not hold:
  // they neither count nor supersede.
  std::vector<int> heads(const std::set<std::string>& kept = {}, const std::string& server = "") const {
    std::set<int> waiting;
    std::vector<int> todo;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (nodes_[i].who == Who::user && kept.count(nodes_[i].text)) todo.push_back(i);
    while (!todo.empty()) {
      int i = todo.back();
      todo.pop_back();
      if (nodes_[i].who != Who::user || nodes_[i].text == server || !waiting.insert(i).second) continue;
      todo.insert(todo.end(), nodes_[i].parents.begin(), nodes_[i].parents.end());
    }
    auto counted = [&](int i) { return nodes_[i].alive && !waiting.count(i); };
    std::set<int> superseded;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
      if (!counted(i)) continue;
      for (int p : counted_parents(i, counted)) superseded.insert(p);
    }
    // The phone's deletion of a series carries out an exclusion of one of
    // its occurrences made meanwhile (on a version from before it): either
    // way the occurrence is gone, and what the phone makes again later is
    // a series of its own.
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
      if (!counted(i) || nodes_[i].who != Who::user || nodes_[i].text != "ex") continue;
      const std::set<int> before = ancestors(i);
      for (int d = 0; d < static_cast<int>(nodes_.size()); ++d)
        if (counted(d) && nodes_[d].who == Who::phone && nodes_[d].text == kGone && !before.count(d))
          superseded.insert(i);
    }
    std::vector<int> out;
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i)
      if (counted(i) && !superseded.count(i)) out.push_back(i);
    return out;
  }

  // What is wrong with the field at quiescence: server is its value on the
  // server, kept the values the engine's conflicts hold for it.
  std::vector<std::string> check(const std::string& server, const std::set<std::string>& kept) const {
    std::vector<std::string> out;
    const std::vector<int> all = heads();
    const std::vector<int> standing = heads(kept, server);
    // A dropped user value the server had taken may stay there, as a
    // change of the user's, over what it was made on.
    bool taken = false;
    std::set<int> overtaken;
    auto alive = [&](int i) { return nodes_[i].alive; };
    for (int i = 0; i < static_cast<int>(nodes_.size()); ++i) {
      if (!nodes_[i].taken || nodes_[i].text != server) continue;
      taken = true;
      for (int p : counted_parents(i, alive)) overtaken.insert(p);
    }
    auto is_head = [&](const std::vector<int>& h, const std::string& text, bool users_only) {
      for (int i : h)
        if (holds(text, nodes_[i].text) && (!users_only || nodes_[i].who == Who::user)) return true;
      return users_only && taken;
    };
    for (int i : all) {
      const Node& n = nodes_[i];
      if (n.who == Who::user && !holds(server, n.text) && !kept.count(n.text) && !overtaken.count(i))
        out.push_back(describe(i) + " is neither on the server (" + quoted(server) + ") nor kept in a conflict" +
                      kept_text(kept));
    }
    for (int i : standing) {
      const Node& n = nodes_[i];
      if (holds(server, n.text) || overtaken.count(i)) continue;
      if ((n.who == Who::phone || n.who == Who::start) && !is_head(all, server, true)) {
        out.push_back(describe(i) + " was undone: the server holds " + quoted(server) +
                      ", which is no concurrent change of the user's");
      } else if (n.who == Who::restored && !is_head(standing, server, false)) {
        out.push_back(describe(i) + " gave way to " + quoted(server) + ", which is no concurrent change");
      }
    }
    // Said last, and only where nothing above says why.
    if (out.empty() && !is_head(standing, server, false) && !is_head(all, server, false) && !taken) {
      std::string heads_text;
      for (int i : standing) heads_text += (heads_text.empty() ? "" : ", ") + describe(i);
      out.push_back("the server holds " + quoted(server) +
                    (knows(server) ? ", which was superseded" : ", which nobody wrote") + "; expected one of " +
                    heads_text);
    }
    return out;
  }

  std::string describe(int index) const {
    const Node& n = nodes_[index];
    return std::string(who_name(n.who)) + "'s " + quoted(n.text) +
           (n.who == Who::start ? std::string() : " (step " + std::to_string(n.step) + ")");
  }

 private:
  static std::string quoted(const std::string& text) { return "\"" + text + "\""; }

  // Whether a field whose value is server holds what value says: the same,
  // or an occurrence's exclusion where the whole series is gone.
  static bool holds(const std::string& server, const std::string& value) {
    return server == value || (value == "ex" && server == kGone);
  }

  static std::string kept_text(const std::set<std::string>& kept) {
    if (kept.empty()) return "";
    std::string out;
    for (const std::string& k : kept) out += (out.empty() ? "" : ", ") + quoted(k);
    return " (conflicts hold " + out + ")";
  }

  // Every write the node was made on, directly or not.
  std::set<int> ancestors(int index) const {
    std::set<int> out;
    std::vector<int> todo = nodes_[index].parents;
    while (!todo.empty()) {
      int p = todo.back();
      todo.pop_back();
      if (out.insert(p).second) todo.insert(todo.end(), nodes_[p].parents.begin(), nodes_[p].parents.end());
    }
    return out;
  }

  // The counted writes the node was made on: one not counted stands for
  // what it was made on.
  template <typename Counted>
  std::set<int> counted_parents(int index, const Counted& counted) const {
    std::set<int> out;
    std::vector<int> todo = nodes_[index].parents;
    std::set<int> seen;
    while (!todo.empty()) {
      int p = todo.back();
      todo.pop_back();
      if (!seen.insert(p).second) continue;
      if (counted(p)) {
        out.insert(p);
      } else {
        todo.insert(todo.end(), nodes_[p].parents.begin(), nodes_[p].parents.end());
      }
    }
    return out;
  }

  std::vector<Node> nodes_;
};

// What a resource is: a single event, a series, or a card.
enum class Kind { event, series, card };

inline std::vector<std::string> fields_of(Kind kind) {
  if (kind == Kind::card) return {"note", "org", "title"};
  std::vector<std::string> out{"title", "location", "description"};
  if (kind == Kind::series) {
    for (int k = 0; k < 5; ++k) out.push_back("occ" + std::to_string(k));
  }
  return out;
}

struct Resource {
  std::string uid;
  Kind kind;
  std::string href;   // where the server holds it, "" until known
  std::string start;  // an event's DTSTART ("20260310T100000Z" form), which places a series' occurrences
  bool seen = false;  // whether the server has held it
  std::map<std::string, FieldHistory> fields;
};

// One value written, as a queue item carries it.
struct Written {
  std::string uid;
  std::string field;
  int node;
};

class Model {
 public:
  Resource& add(const std::string& uid, Kind kind, const std::string& href) {
    Resource& r = resources_[uid];
    r.uid = uid;
    r.kind = kind;
    if (!href.empty()) r.href = href;
    for (const std::string& f : fields_of(kind)) r.fields[f];
    return r;
  }
  Resource* find(const std::string& uid) {
    auto it = resources_.find(uid);
    return it == resources_.end() ? nullptr : &it->second;
  }
  Resource* find_by_href(const std::string& href) {
    for (auto& [uid, r] : resources_)
      if (r.href == href) return &r;
    return nullptr;
  }
  std::map<std::string, Resource>& resources() { return resources_; }

  Written write(const std::string& uid, const std::string& field, const std::string& text, Who who,
                const std::set<std::string>& seen, int step) {
    return {uid, field, resources_.at(uid).fields.at(field).write(text, who, seen, step)};
  }
  Written write(const std::string& uid, const std::string& field, const std::string& text, Who who,
                const std::string& seen, int step) {
    return write(uid, field, text, who, std::set<std::string>{seen}, step);
  }
  void drop(const Written& w, bool taken = false) { resources_.at(w.uid).fields.at(w.field).drop(w.node, taken); }
  const Node& node(const Written& w) { return resources_.at(w.uid).fields.at(w.field).node(w.node); }

 private:
  std::map<std::string, Resource> resources_;
};

}  // namespace orvane::trial
