/*
 * Turns vCard text into contacts in stages: vcard_lines cuts and unfolds the text, parse_prop_line
 * splits a line into name, types and a still escaped value, and apply_property writes that value
 * into a Contact. vcard_parse runs these over a whole text, building one contact between BEGIN and
 * END. The merge calls the same steps singly, so a change here also changes what an edit finds
 * already in a card. Values are unescaped only after they are split at separators, since a
 * resolved comma or semicolon would look like a separator.
 */
#include "dav/vcard_reader.h"

#include <algorithm>

#include "store/base/text.h"

namespace orvane {

namespace {

void add_types(std::vector<std::string>& types, const std::string& item) {
  std::string t = ascii_lower(trim(item));
  if (!t.empty()) types.push_back(std::move(t));
}

// Trimming comes first, so a line break written as an escape at the end of a value survives while
// the blanks around the value go.
std::string clean_value(const std::string& text) { return vcard_unescape(trim(text)); }

std::string component(const std::vector<std::string>& pieces, size_t i) {
  return i < pieces.size() ? clean_value(pieces[i]) : std::string();
}

bool is_vcard_marker(const PropLine& p) { return ascii_upper(trim(p.value)) == "VCARD"; }

}  // namespace

bool parse_prop_line(const std::string& line, PropLine& out) {
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  out.value = line.substr(colon + 1);
  std::vector<std::string> parts = split_unescaped(line.substr(0, colon), ';');
  const std::string& name = parts[0];
  // Cutting at the last full stop drops the group: "item1.EMAIL" becomes "EMAIL".
  size_t dot = name.rfind('.');
  out.name = ascii_upper(trim(dot == std::string::npos ? name : name.substr(dot + 1)));
  // Callers reuse one PropLine for many lines, so types left from the line before must go.
  out.types.clear();
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string& param = parts[i];
    size_t eq = param.find('=');
    if (eq == std::string::npos) {
      add_types(out.types, param);
      continue;
    }
    if (ascii_upper(trim(param.substr(0, eq))) != "TYPE") continue;
    std::string v = param.substr(eq + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    for (const std::string& item : split_unescaped(v, ',')) add_types(out.types, item);
  }
  return true;
}

// Single fields are overwritten, so the last line of a name wins, and the merge relies on this
// when it takes the components of the last N or ORG line. EMAIL, TEL, ADR and CATEGORIES add to
// their lists instead. The merge also applies one line to an empty Contact to learn that line's
// value.
void apply_property(const PropLine& p, Contact& c) {
  const std::string& n = p.name;
  if (n == "UID") {
    c.uid = trim(p.value);
  } else if (n == "FN") {
    c.fn = clean_value(p.value);
  } else if (n == "N") {
    std::vector<std::string> parts = split_unescaped(p.value, ';');
    c.family_name = component(parts, 0);
    c.given_name = component(parts, 1);
  } else if (n == "EMAIL" || n == "TEL") {
    std::string v = clean_value(p.value);
    if (n == "TEL" && v.compare(0, 4, "tel:") == 0) v.erase(0, 4);
    if (!v.empty()) (n == "EMAIL" ? c.emails : c.phones).push_back({v, first_type(p)});
  } else if (n == "ORG") {
    c.org = component(split_unescaped(p.value, ';'), 0);
  } else if (n == "TITLE") {
    c.title = clean_value(p.value);
  } else if (n == "BDAY") {
    c.birthday = normalize_bday(p.value);
  } else if (n == "NOTE") {
    c.note = clean_value(p.value);
  } else if (n == "REV") {
    c.rev = trim(p.value);
  } else if (n == "ADR") {
    std::vector<std::string> parts = split_unescaped(p.value, ';');
    // The values are matched to members by position, so reordering the members of ContactAddress
    // would put components in the wrong fields.
    ContactAddress a{first_type(p),      component(parts, 0), component(parts, 1), component(parts, 2),
                     component(parts, 3), component(parts, 4), component(parts, 5), component(parts, 6)};
    if (!a.formatted().empty()) c.addresses.push_back(std::move(a));  // a type alone is no address
  } else if (n == "CATEGORIES") {
    for (const std::string& item : split_unescaped(p.value, ',')) {
      std::string g = clean_value(item);
      if (!g.empty() && std::find(c.groups.begin(), c.groups.end(), g) == c.groups.end()) {
        c.groups.push_back(std::move(g));
      }
    }
  }
}

std::vector<VcardLine> vcard_lines(const std::string& text) {
  std::vector<VcardLine> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string::npos ? text.size() : lf;
    std::string piece = text.substr(pos, end - pos);
    pos = lf == std::string::npos ? text.size() : lf + 1;
    if (!piece.empty() && piece.back() == '\r') piece.pop_back();
    if (piece.empty()) continue;
    // Empty lines are dropped before this test, so a continuation after one still joins the line
    // before it. Only the first blank is removed from text, and a UTF-8 character cut by a fold
    // becomes whole again. A continuation with nothing before it starts a line of its own.
    if ((piece[0] == ' ' || piece[0] == '\t') && !lines.empty()) {
      lines.back().text.append(piece, 1, std::string::npos);
      lines.back().raw += "\r\n" + piece;
    } else {
      lines.push_back({piece, piece});
    }
  }
  return lines;
}

std::vector<Contact> vcard_parse(const std::string& text, const std::string& href, const std::string& etag) {
  std::vector<Contact> result;
  Contact current;
  bool in_card = false;
  PropLine p;
  for (const VcardLine& line : vcard_lines(text)) {
    if (!parse_prop_line(line.text, p)) continue;
    if (p.name == "BEGIN" && is_vcard_marker(p)) {
      // A BEGIN inside an open card discards what was gathered so far, and a card that never
      // reaches its END is not returned.
      current = Contact{};
      current.href = href;
      current.etag = etag;
      in_card = true;
    } else if (p.name == "END" && in_card && is_vcard_marker(p)) {
      if (!current.uid.empty()) result.push_back(std::move(current));
      current = Contact{};
      in_card = false;
    } else if (in_card) {
      apply_property(p, current);
    }
  }
  for (Contact& c : result) c.vcard = text;
  return result;
}

std::string vcard_unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // One pass from left to right keeps an escaped backslash from joining the next letter: two
    // backslashes and an "n" give a backslash and an "n", not a line break.
    if (c == '\\' && i + 1 < text.size()) {
      char next = text[i + 1];
      if (next == 'n' || next == 'N') {
        out += '\n';
        ++i;
        continue;
      }
      if (next == '\\' || next == ',' || next == ';') {
        out += next;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::vector<std::string> split_unescaped(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // The backslash and the byte after it are copied as a pair, so that byte is never tested as
      // a separator: "a\;b;c" cut at ";" gives "a\;b" and "c".
      cur += c;
      if (i + 1 < text.size()) cur += text[++i];
    } else if (c == sep) {
      pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  pieces.push_back(std::move(cur));
  return pieces;
}

std::string first_type(const PropLine& line) { return line.types.empty() ? std::string() : line.types.front(); }

std::string normalize_bday(const std::string& text) {
  std::string t = trim(text);
  std::string digits;
  for (char c : t) {
    if (c == 'T') break;
    if (c != '-') digits += c;
  }
  // "19850412T000000" leaves eight digits and becomes "1985-04-12"; "--0412" leaves four and is
  // returned as it stands.
  if (digits.size() != 8 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return t;
  }
  return digits.substr(0, 4) + "-" + digits.substr(4, 2) + "-" + digits.substr(6, 2);
}

}  // namespace orvane
