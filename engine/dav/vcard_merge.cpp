#include "dav/vcard_merge.h"

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "dav/contact_json.h"
#include "dav/content_lines.h"
#include "dav/vcard_reader.h"
#include "dav/vcard_writer.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// What goes out at one place: an original line as it was written, or a new
// logical line.
struct Piece {
  bool raw = false;
  std::string text;
};

struct CardLine {
  const VcardLine* src = nullptr;
  PropLine prop;
  bool parsed = false;
  std::string head;   // everything before the first colon
  std::string group;  // the group prefix with its full stop ("item1."); empty when none
};

const char* const kMapped[] = {"UID", "REV",   "FN",  "N",    "EMAIL", "TEL",
                               "ORG", "TITLE", "BDAY", "ADR", "NOTE",  "CATEGORIES"};

bool is_mapped(const std::string& name) {
  for (const char* m : kMapped)
    if (name == m) return true;
  return false;
}

// Parameters kept when a line's value is rewritten: all but those that say
// how the old value was encoded.
std::string kept_params(const std::string& head) {
  std::vector<std::string> pieces = split_unescaped(head, ';');
  std::string out;
  for (size_t i = 1; i < pieces.size(); ++i) {
    std::string key = ascii_upper(trim(pieces[i].substr(0, pieces[i].find('='))));
    if (key == "ENCODING" || key == "CHARSET" || key == "VALUE" || key == "QUOTED-PRINTABLE" ||
        key == "BASE64" || key == "8BIT")
      continue;
    out += ";" + pieces[i];
  }
  return out;
}

bool same(const ContactValue& a, const ContactValue& b) { return a.value == b.value && a.type == b.type; }
bool same(const ContactAddress& a, const ContactAddress& b) {
  return a.type == b.type && a.po_box == b.po_box && a.ext == b.ext && a.street == b.street &&
         a.city == b.city && a.region == b.region && a.postal == b.postal && a.country == b.country;
}

std::string value_text(const ContactValue& v) { return escape_text(v.value); }
std::string value_text(const ContactAddress& a) { return vcard_address_value(a); }

// The one value a list property's line gives, read as the reader does.
bool line_value(const PropLine& p, ContactValue& out) {
  Contact c;
  apply_property(p, c);
  const std::vector<ContactValue>& values = p.name == "EMAIL" ? c.emails : c.phones;
  if (values.empty()) return false;
  out = values.front();
  return true;
}
bool line_value(const PropLine& p, ContactAddress& out) {
  Contact c;
  apply_property(p, c);
  if (c.addresses.empty()) return false;
  out = c.addresses.front();
  return true;
}

std::string join(const std::vector<std::string>& parts, char sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(1, sep) : "") + parts[i];
  return out;
}

// The card's lines and what becomes of each.
class Plan {
 public:
  explicit Plan(std::vector<CardLine> lines) : lines_(std::move(lines)), at_(lines_.size()) {}

  std::vector<size_t> indices(const std::string& name) const {
    std::vector<size_t> out;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i].parsed && lines_[i].prop.name == name) out.push_back(i);
    return out;
  }
  const CardLine& line(size_t i) const { return lines_[i]; }

  void drop(size_t i) {
    at_[i] = std::vector<Piece>{};
    dropped_groups_.insert(ascii_upper(lines_[i].group));
  }
  void put(size_t i, std::vector<Piece> pieces) {
    at_[i] = std::move(pieces);
    used_groups_.insert(ascii_upper(lines_[i].group));
  }
  void use_group_of(size_t i) { used_groups_.insert(ascii_upper(lines_[i].group)); }
  void append(const std::string& line) { tail_.push_back({false, line}); }

  // A property held once: left alone when the card already says what the
  // contact does; else its first line takes the new value (its group and
  // parameters kept: a note's LANGUAGE, ALTID, PREF...) and the others go;
  // no value removes them all.
  void single(const char* name, bool unchanged, const std::optional<std::string>& value) {
    if (unchanged) return;
    std::vector<size_t> idx = indices(name);
    for (size_t i : idx) drop(i);
    if (!value) return;
    if (idx.empty()) {
      append(std::string(name) + ":" + *value);
    } else {
      const CardLine& first = lines_[idx[0]];
      put(idx[0], {{false, first.group + name + kept_params(first.head) + ":" + *value}});
    }
  }

  // A list property (EMAIL, TEL, ADR). A wanted value the card holds keeps
  // its line as written; a changed one takes the place of a line no longer
  // wanted (keeping its group and, with the same type, its parameters);
  // others are new lines. In the wanted order: when the kept lines are not
  // in that order, or lines are added, the whole list goes where its first
  // line was.
  template <class V>
  void list(const char* name, const std::vector<V>& wanted) {
    struct Held {
      size_t line;
      V value;
    };
    std::vector<Held> held;
    for (size_t i : indices(name)) {
      V v;
      if (line_value(lines_[i].prop, v)) held.push_back({i, v});
    }
    std::vector<int> match(wanted.size(), -1);
    std::vector<bool> taken(held.size(), false);
    std::vector<bool> exact(wanted.size(), false);
    for (size_t j = 0; j < wanted.size(); ++j) {
      for (size_t k = 0; k < held.size(); ++k) {
        if (!taken[k] && same(held[k].value, wanted[j])) {
          match[j] = static_cast<int>(k);
          taken[k] = exact[j] = true;
          break;
        }
      }
    }
    for (size_t j = 0; j < wanted.size(); ++j) {
      if (match[j] >= 0) continue;
      for (size_t k = 0; k < held.size(); ++k) {
        if (!taken[k]) {
          match[j] = static_cast<int>(k);
          taken[k] = true;
          break;
        }
      }
    }
    auto piece = [&](size_t j) -> Piece {
      const V& v = wanted[j];
      if (match[j] < 0) return {false, name + vcard_type_param(v.type) + ":" + value_text(v)};
      const Held& h = held[match[j]];
      const CardLine& l = lines_[h.line];
      if (exact[j]) return {true, l.src->raw};
      std::string params = h.value.type == v.type ? kept_params(l.head) : vcard_type_param(v.type);
      return {false, l.group + name + params + ":" + value_text(v)};
    };

    bool in_place = true;
    for (size_t j = 0; j < wanted.size(); ++j) {
      if (match[j] < 0 || (j > 0 && match[j] < match[j - 1])) in_place = false;
    }
    if (in_place) {
      for (size_t j = 0; j < wanted.size(); ++j) {
        if (exact[j]) {
          use_group_of(held[match[j]].line);
        } else {
          put(held[match[j]].line, {piece(j)});
        }
      }
      for (size_t k = 0; k < held.size(); ++k)
        if (!taken[k]) drop(held[k].line);
      return;
    }
    std::vector<Piece> all;
    for (size_t j = 0; j < wanted.size(); ++j) {
      all.push_back(piece(j));
      if (match[j] >= 0) used_groups_.insert(ascii_upper(lines_[held[match[j]].line].group));
    }
    for (const Held& h : held) drop(h.line);
    if (held.empty()) {
      tail_.insert(tail_.end(), all.begin(), all.end());
    } else {
      put(held.front().line, std::move(all));
    }
  }

  // The card's lines as they go out, the new ones before END. A line left
  // alone goes too when it belongs to a group whose mapped lines all went
  // (the label of a removed e-mail address).
  void write(std::string& out) const {
    std::set<std::string> used = used_groups_;
    for (size_t i = 0; i < lines_.size(); ++i)
      if (!at_[i] && lines_[i].parsed && is_mapped(lines_[i].prop.name))
        used.insert(ascii_upper(lines_[i].group));
    auto emit = [&out](const Piece& p) {
      if (p.raw) {
        out += p.text + "\r\n";
      } else {
        vcard_emit(out, p.text);
      }
    };
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (at_[i]) {
        for (const Piece& p : *at_[i]) emit(p);
        continue;
      }
      std::string g = ascii_upper(lines_[i].group);
      if (!g.empty() && dropped_groups_.count(g) && !used.count(g)) continue;
      emit({true, lines_[i].src->raw});
    }
    for (const Piece& p : tail_) emit(p);
  }

 private:
  std::vector<CardLine> lines_;
  std::vector<std::optional<std::vector<Piece>>> at_;  // empty: the line stays as written
  std::vector<Piece> tail_;
  std::set<std::string> dropped_groups_;
  std::set<std::string> used_groups_;
};

bool is_card_marker(const PropLine& p, const char* name) {
  return p.name == name && ascii_upper(trim(p.value)) == "VCARD";
}

// The first complete card with a UID, as vcard_parse finds it: the indices
// of its BEGIN and END lines and what it says.
bool find_card(const std::vector<VcardLine>& lines, size_t& begin, size_t& end, Contact& card) {
  bool open = false;
  Contact current;
  PropLine p;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!parse_prop_line(lines[i].text, p)) continue;
    if (is_card_marker(p, "BEGIN")) {
      open = true;
      begin = i;
      current = Contact{};
    } else if (open && is_card_marker(p, "END")) {
      if (!current.uid.empty()) {
        end = i;
        card = current;
        return true;
      }
      open = false;
    } else if (open) {
      apply_property(p, current);
    }
  }
  return false;
}

// The components of the last line of name in the card (the one the reader
// takes); none when the card has no such line.
std::vector<std::string> components_of_last(const Plan& plan, const char* name) {
  std::vector<size_t> idx = plan.indices(name);
  if (idx.empty()) return {};
  return split_unescaped(plan.line(idx.back()).prop.value, ';');
}

}  // namespace

std::string vcard_merge(const std::string& original, const Contact& c) {
  std::vector<VcardLine> lines = vcard_lines(original);
  size_t begin = 0, end = 0;
  Contact card;
  if (!find_card(lines, begin, end, card)) return vcard_build(c);

  std::vector<CardLine> inner;
  for (size_t i = begin + 1; i < end; ++i) {
    CardLine l;
    l.src = &lines[i];
    l.parsed = parse_prop_line(lines[i].text, l.prop);
    if (l.parsed) {
      l.head = lines[i].text.substr(0, lines[i].text.find(':'));
      std::string first = split_unescaped(l.head, ';')[0];
      size_t dot = first.rfind('.');
      if (dot != std::string::npos) l.group = first.substr(0, dot + 1);
    }
    inner.push_back(std::move(l));
  }
  Plan plan(std::move(inner));

  auto text_or_none = [](const std::string& v) -> std::optional<std::string> {
    if (v.empty()) return std::nullopt;
    return escape_text(v);
  };

  plan.single("UID", card.uid == c.uid, one_line(c.uid));
  plan.single("REV", false, vcard_rev_value());
  plan.single("FN", card.fn == contact_display_name(c), vcard_fn_value(c));

  std::optional<std::string> n;
  std::vector<std::string> n_parts = components_of_last(plan, "N");
  if (n_parts.empty()) {
    if (!c.family_name.empty() || !c.given_name.empty()) n = vcard_n_value(c);
  } else {
    n_parts.resize(std::max<size_t>(n_parts.size(), 5));
    n_parts[0] = escape_text(c.family_name);
    n_parts[1] = escape_text(c.given_name);
    bool any = false;
    for (const std::string& part : n_parts) any |= !trim(part).empty();
    if (any) n = join(n_parts, ';');
  }
  plan.single("N", card.family_name == c.family_name && card.given_name == c.given_name, n);

  plan.list("EMAIL", c.emails);
  plan.list("TEL", c.phones);

  std::optional<std::string> org;
  if (!c.org.empty()) {
    std::vector<std::string> org_parts = components_of_last(plan, "ORG");
    if (org_parts.empty()) org_parts.resize(1);
    org_parts[0] = escape_text(c.org);
    org = join(org_parts, ';');
  }
  plan.single("ORG", card.org == c.org, org);
  plan.single("TITLE", card.title == c.title, text_or_none(c.title));
  plan.single("BDAY", card.birthday == c.birthday,
              c.birthday.empty() ? std::nullopt : std::optional<std::string>(one_line(c.birthday)));
  plan.list("ADR", c.addresses);
  plan.single("NOTE", card.note == c.note, text_or_none(c.note));

  std::vector<std::string> groups;
  for (const std::string& g : c.groups) groups.push_back(escape_text(g));
  plan.single("CATEGORIES", card.groups == c.groups,
              groups.empty() ? std::nullopt : std::optional<std::string>(join(groups, ',')));

  std::string out;
  for (size_t i = 0; i <= begin; ++i) out += lines[i].raw + "\r\n";
  plan.write(out);
  for (size_t i = end; i < lines.size(); ++i) out += lines[i].raw + "\r\n";
  return out;
}

}  // namespace orvane
