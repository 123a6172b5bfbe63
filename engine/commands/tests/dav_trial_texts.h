#pragma once
// The calendar and contact texts of the seeded trial as its second client
// (a phone) reads and edits them, apart from the engine's own readers: the
// fields the trial follows, as one text each, and the edits a phone makes.
//
// An event's fields are "title", "location" and "description"; a series'
// also "occ0" to "occ4", one for each of its five daily occurrences:
// "normal", "ex" (excluded by an EXDATE) or "o:" and the title of its
// override. A card's are "note", "org" and "title". Every value the trial
// writes is a word of letters and digits, so no text needs escaping.

#include <time.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace orvane::trial {

const int kOccurrences = 5;

// The text's logical lines, unfolded, without their line ends.
inline std::vector<std::string> unfolded(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty()) {
      lines.back() += line.substr(1);
    } else if (!line.empty()) {
      lines.push_back(line);
    }
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return lines;
}

// Lines joined with CRLF, each folded at 75 octets.
inline std::string folded(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    for (size_t at = 0; at < line.size(); at += at == 0 ? 75 : 74) {
      if (at > 0) out += "\r\n ";
      out += line.substr(at, at == 0 ? 75 : 74);
    }
    out += "\r\n";
  }
  return out;
}

// A content line's name (upper case, without its group) and its value.
inline std::string line_name(const std::string& line) {
  std::string name = line.substr(0, line.find_first_of(";:"));
  if (size_t dot = name.find('.'); dot != std::string::npos) name = name.substr(dot + 1);
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}
inline std::string line_value(const std::string& line) {
  // Parameters may quote a colon.
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return line.substr(i + 1);
  }
  return "";
}

// A TEXT value as it reads.
inline std::string text_of(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      char c = value[++i];
      out += c == 'n' || c == 'N' ? '\n' : c;
    } else {
      out += value[i];
    }
  }
  return out;
}

// A date-time value as the trial compares it: the first of a list, with
// no "Z" (the trial's series are all in UTC).
inline std::string time_key(std::string value) {
  value = value.substr(0, value.find(','));
  if (!value.empty() && value.back() == 'Z') value.pop_back();
  return value;
}

// The UTC date-time value ("20260310T100000Z" form) seconds later.
inline std::string shifted(const std::string& value, long seconds) {
  struct tm t = {};
  if (value.size() < 15) return value;
  t.tm_year = std::stoi(value.substr(0, 4)) - 1900;
  t.tm_mon = std::stoi(value.substr(4, 2)) - 1;
  t.tm_mday = std::stoi(value.substr(6, 2));
  t.tm_hour = std::stoi(value.substr(9, 2));
  t.tm_min = std::stoi(value.substr(11, 2));
  t.tm_sec = std::stoi(value.substr(13, 2));
  time_t at = timegm(&t) + seconds;
  gmtime_r(&at, &t);
  char out[32];
  strftime(out, sizeof out, "%Y%m%dT%H%M%SZ", &t);
  return out;
}
inline std::string days_after(const std::string& value, int days) { return shifted(value, 86400L * days); }

// One VEVENT of a calendar text: its lines from BEGIN to END.
struct Component {
  std::vector<std::string> lines;
  std::string property(const std::string& name) const {
    for (const std::string& l : lines)
      if (line_name(l) == name) return line_value(l);
    return "";
  }
  bool has(const std::string& name) const {
    for (const std::string& l : lines)
      if (line_name(l) == name) return true;
    return false;
  }
};

// A calendar text cut into what comes before its first VEVENT, the
// VEVENTs, and what comes after the last.
struct CalendarText {
  std::vector<std::string> head;
  std::vector<Component> events;
  std::vector<std::string> tail;

  explicit CalendarText(const std::string& text) {
    int depth = 0;
    for (const std::string& line : unfolded(text)) {
      if (line == "BEGIN:VEVENT" && depth++ == 0) events.push_back({});
      if (depth > 0) {
        events.back().lines.push_back(line);
      } else if (events.empty()) {
        head.push_back(line);
      } else {
        tail.push_back(line);
      }
      if (line == "END:VEVENT") --depth;
    }
  }
  // Other components between the events (a VTIMEZONE after the first
  // event, say) stay in the tail, after the events: their order does not
  // matter to a calendar.
  std::string text() const {
    std::vector<std::string> lines = head;
    for (const Component& e : events) lines.insert(lines.end(), e.lines.begin(), e.lines.end());
    lines.insert(lines.end(), tail.begin(), tail.end());
    return folded(lines);
  }
  // The event without RECURRENCE-ID; nullptr when there is none.
  Component* master() {
    for (Component& e : events)
      if (!e.has("RECURRENCE-ID")) return &e;
    return nullptr;
  }
  const Component* master() const { return const_cast<CalendarText*>(this)->master(); }
};

// What a calendar text says of the fields the trial follows (see the top
// of this file), and what in it contradicts itself.
struct EventReading {
  std::string uid;
  std::map<std::string, std::string> fields;
  std::vector<std::string> faults;  // a series that contradicts itself, a UID twice
};

inline EventReading read_event(const std::string& text) {
  EventReading r;
  CalendarText cal(text);
  const Component* master = cal.master();
  int masters = 0;
  for (const Component& e : cal.events) masters += e.has("RECURRENCE-ID") ? 0 : 1;
  if (masters > 1) r.faults.push_back("holds " + std::to_string(masters) + " events without RECURRENCE-ID");
  if (!cal.events.empty()) r.uid = cal.events.front().property("UID");
  for (const Component& e : cal.events)
    if (e.property("UID") != r.uid) r.faults.push_back("holds two UIDs, " + r.uid + " and " + e.property("UID"));
  if (master == nullptr) {
    r.faults.push_back("holds no event without RECURRENCE-ID");
    return r;
  }
  r.fields["title"] = text_of(master->property("SUMMARY"));
  r.fields["location"] = text_of(master->property("LOCATION"));
  r.fields["description"] = text_of(master->property("DESCRIPTION"));
  if (!master->has("RRULE")) return r;
  std::set<std::string> excluded;
  for (const std::string& l : master->lines) {
    if (line_name(l) != "EXDATE") continue;
    std::string values = line_value(l);
    for (size_t at = 0; at <= values.size();) {
      size_t comma = values.find(',', at);
      excluded.insert(time_key(values.substr(at, comma == std::string::npos ? std::string::npos : comma - at)));
      if (comma == std::string::npos) break;
      at = comma + 1;
    }
  }
  std::map<std::string, std::string> occurrences;  // time key -> field name
  const std::string start = master->property("DTSTART");
  for (int k = 0; k < kOccurrences; ++k) {
    const std::string key = time_key(days_after(start, k));
    occurrences[key] = "occ" + std::to_string(k);
    r.fields["occ" + std::to_string(k)] = excluded.count(key) ? "ex" : "normal";
  }
  std::set<std::string> overridden;
  for (const Component& e : cal.events) {
    if (!e.has("RECURRENCE-ID")) continue;
    const std::string key = time_key(e.property("RECURRENCE-ID"));
    if (!overridden.insert(key).second) r.faults.push_back("overrides occurrence " + key + " twice");
    if (excluded.count(key)) r.faults.push_back("overrides occurrence " + key + " beside its EXDATE");
    auto occurrence = occurrences.find(key);
    if (occurrence == occurrences.end()) {
      r.faults.push_back("overrides " + key + ", which is no occurrence of the series");
    } else if (!excluded.count(key)) {
      r.fields[occurrence->second] = "o:" + text_of(e.property("SUMMARY"));
    }
  }
  return r;
}

// What a card says of the fields the trial follows.
inline std::map<std::string, std::string> read_card(const std::string& text, std::string* uid = nullptr) {
  std::map<std::string, std::string> fields{{"note", ""}, {"org", ""}, {"title", ""}};
  for (const std::string& l : unfolded(text)) {
    const std::string name = line_name(l);
    if (name == "NOTE") fields["note"] = text_of(line_value(l));
    if (name == "TITLE") fields["title"] = text_of(line_value(l));
    if (name == "ORG") {
      std::string v = line_value(l);
      fields["org"] = text_of(v.substr(0, v.find(';')));
    }
    if (name == "UID" && uid != nullptr) *uid = line_value(l);
  }
  return fields;
}

// The component's property name set to value, in place of the lines of
// that name, or added before its END.
inline void set_property(std::vector<std::string>& lines, const std::string& name, const std::string& value) {
  std::vector<std::string> out;
  bool set = false;
  for (const std::string& l : lines) {
    if (line_name(l) == name) {
      if (!set) out.push_back(name + ":" + value);
      set = true;
    } else {
      out.push_back(l);
    }
  }
  if (!set) out.insert(out.end() - 1, name + ":" + value);
  lines = std::move(out);
}

const std::map<std::string, std::string> kEventProperties{
    {"title", "SUMMARY"}, {"location", "LOCATION"}, {"description", "DESCRIPTION"}};
const std::map<std::string, std::string> kCardProperties{{"note", "NOTE"}, {"org", "ORG"}, {"title", "TITLE"}};

// An event text with field (one of the series' "occN" too) set to value,
// as a phone's calendar sets it: a field of the event in its master, an
// occurrence overridden (value "o:" and a title) or excluded ("ex", its
// override gone with it).
inline std::string event_with(const std::string& text, const std::string& field, const std::string& value) {
  CalendarText cal(text);
  Component* master = cal.master();
  if (master == nullptr) return text;
  if (kEventProperties.count(field)) {
    set_property(master->lines, kEventProperties.at(field), value);
    return cal.text();
  }
  const int k = std::stoi(field.substr(3));
  const std::string start = master->property("DTSTART");
  const std::string at = days_after(start, k);
  const std::string uid = master->property("UID");
  std::vector<Component> events;
  Component* override_of = nullptr;
  for (Component& e : cal.events) {
    if (e.has("RECURRENCE-ID") && time_key(e.property("RECURRENCE-ID")) == time_key(at)) override_of = &e;
  }
  if (value == "ex") {
    master->lines.insert(master->lines.end() - 1, "EXDATE:" + at);
    for (const Component& e : cal.events)
      if (&e != override_of) events.push_back(e);
    cal.events = std::move(events);
  } else if (override_of != nullptr) {
    set_property(override_of->lines, "SUMMARY", value.substr(2));
  } else {
    cal.events.push_back({{"BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20260101T000000Z", "RECURRENCE-ID:" + at,
                           "DTSTART:" + at, "DURATION:PT1H", "SUMMARY:" + value.substr(2), "END:VEVENT"}});
  }
  return cal.text();
}

// A card text with field set to value.
inline std::string card_with(const std::string& text, const std::string& field, const std::string& value) {
  std::vector<std::string> lines = unfolded(text);
  set_property(lines, kCardProperties.at(field), value);
  return folded(lines);
}

// A new event as a phone writes it: a single event, or a daily series of
// five occurrences starting at start ("20260310T100000Z" form).
inline std::string new_event_text(const std::string& uid, const std::string& start, bool series,
                                  const std::map<std::string, std::string>& fields) {
  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Trial Phone//EN", "BEGIN:VEVENT",
                                 "UID:" + uid, "DTSTAMP:20260101T000000Z", "DTSTART:" + start, "DURATION:PT1H"};
  if (series) lines.push_back("RRULE:FREQ=DAILY;COUNT=" + std::to_string(kOccurrences));
  for (const auto& [field, property] : kEventProperties) lines.push_back(property + ":" + fields.at(field));
  lines.insert(lines.end(), {"END:VEVENT", "END:VCALENDAR"});
  return folded(lines);
}

inline std::string new_card_text(const std::string& uid, const std::map<std::string, std::string>& fields) {
  std::vector<std::string> lines{"BEGIN:VCARD", "VERSION:3.0", "PRODID:-//Trial Phone//EN", "UID:" + uid,
                                 "FN:" + uid, "N:" + uid + ";;;;"};
  for (const auto& [field, property] : kCardProperties) lines.push_back(property + ":" + fields.at(field));
  lines.push_back("END:VCARD");
  return folded(lines);
}

}  // namespace orvane::trial
