#include "dav/event_merge.h"

#include <algorithm>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/recurrence.h"
#include "dav/series_move.h"
#include "dav/three_way.h"
#include "dav/time_zones.h"
#include "store/base/json_util.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// A field a user changes as one: what the engine reads of it (so that two
// spellings of one value are one value), and how a record takes it.
struct EventField {
  const char* name;
  json (*reading)(const CalEvent&);
  void (*take)(CalEvent& into, const CalEvent& from);
};

template <auto Member>
constexpr EventField text_field(const char* name) {
  return {name, [](const CalEvent& e) { return json(e.*Member); },
          [](CalEvent& into, const CalEvent& from) { into.*Member = from.*Member; }};
}

const EventField kFields[] = {
    text_field<&CalEvent::title>("title"),
    text_field<&CalEvent::description>("description"),
    text_field<&CalEvent::location>("location"),
    text_field<&CalEvent::rrule>("rrule"),
    {"status", [](const CalEvent& e) { return json(ascii_upper(e.status)); },
     [](CalEvent& into, const CalEvent& from) { into.status = from.status; }},
    {"organizer", [](const CalEvent& e) { return json::array({e.organizer_name, ascii_lower(e.organizer_email)}); },
     [](CalEvent& into, const CalEvent& from) {
       into.organizer_name = from.organizer_name;
       into.organizer_email = from.organizer_email;
     }},
    // When it happens: start, end, zone and whether it is all day move
    // together.
    {"time",
     [](const CalEvent& e) {
       return json::array({e.start_epoch, e.end_epoch, e.all_day, e.all_day ? std::string() : e.tzid});
     },
     [](CalEvent& into, const CalEvent& from) {
       into.start_epoch = from.start_epoch;
       into.end_epoch = from.end_epoch;
       into.start_raw = from.start_raw;
       into.end_raw = from.end_raw;
       into.all_day = from.all_day;
       into.tzid = from.tzid;
     }},
    {"alarm", [](const CalEvent& e) { return json::array({e.has_alarm, e.has_alarm ? e.alarm_offset_seconds : 0}); },
     [](CalEvent& into, const CalEvent& from) {
       into.has_alarm = from.has_alarm;
       into.alarm_offset_seconds = from.alarm_offset_seconds;
     }},
};

// An attendee is the same person by address (by name where there is none).
std::string attendee_key(const CalAttendee& a) {
  return a.email.empty() ? "name:" + a.name : ascii_lower(a.email);
}

// An attendee as compared: the name and the answer, however written.
struct AttendeeReading {
  CalAttendee attendee;
  bool operator==(const AttendeeReading& o) const {
    return attendee.name == o.attendee.name &&
           ascii_upper(attendee.partstat) == ascii_upper(o.attendee.partstat);
  }
};

std::vector<AttendeeReading> readings(const std::vector<CalAttendee>& list) {
  std::vector<AttendeeReading> out;
  for (const CalAttendee& a : list) out.push_back({a});
  return out;
}

std::string same_text(const std::string& s) { return s; }

std::string key_of(const CalEvent& e) { return e.icsuid + '\x1f' + e.recurrence_id; }

const CalEvent* find(const std::vector<CalEvent>& list, const std::string& key) {
  for (const CalEvent& e : list) {
    if (key_of(e) == key) return &e;
  }
  return nullptr;
}

std::string component_name(const CalEvent& e) {
  return e.recurrence_id.empty() ? e.icsuid : e.icsuid + " " + e.recurrence_id;
}

// The merge of one component both sides hold into theirs; base is null
// where neither had it before (two creates of one UID).
CalEvent merge_component(const CalEvent* base, const CalEvent& mine, const CalEvent& theirs, bool mine_wins,
                         std::vector<std::string>& contested) {
  CalEvent out = theirs;
  bool took_mine = false;
  auto settle = [&](MergeSide side, const char* field) {
    if (side == MergeSide::contested) contested.push_back(std::string(field) + " of " + component_name(theirs));
    bool take = side == MergeSide::mine || (side == MergeSide::contested && mine_wins);
    took_mine |= take;
    return take;
  };
  for (const EventField& f : kFields) {
    json m = f.reading(mine), t = f.reading(theirs);
    MergeSide side = base ? three_way(f.reading(*base), m, t)
                          : (m == t ? MergeSide::theirs : MergeSide::contested);
    if (settle(side, f.name)) f.take(out, mine);
  }

  bool lists_contested = false;
  auto attendee_list = [&](const CalEvent* e) { return e ? readings(e->attendees) : std::vector<AttendeeReading>{}; };
  std::vector<AttendeeReading> attendees =
      three_way_keyed(attendee_list(base), attendee_list(&mine), attendee_list(&theirs),
                      [](const AttendeeReading& r) { return attendee_key(r.attendee); }, mine_wins, lists_contested);
  settle(lists_contested ? MergeSide::contested : MergeSide::theirs, "attendees");
  out.attendees.clear();
  for (const AttendeeReading& r : attendees) out.attendees.push_back(r.attendee);
  took_mine |= readings(out.attendees) != readings(theirs.attendees);

  // Dates excluded or added are a set: each side's additions and removals
  // all stay.
  const std::vector<std::string> none;
  for (auto member : {&CalEvent::exdates, &CalEvent::rdates}) {
    bool unused = false;
    out.*member = three_way_keyed(base ? (*base).*member : none, mine.*member, theirs.*member, same_text,
                                  mine_wins, unused);
    took_mine |= out.*member != theirs.*member;
  }
  // A change counts on from the higher sequence of the two.
  if (took_mine) out.sequence_no = std::max(mine.sequence_no, theirs.sequence_no);
  return out;
}

// Whether e says otherwise than base in any field the engine reads.
bool changed(const CalEvent& base, const CalEvent& e) {
  for (const EventField& f : kFields) {
    if (f.reading(base) != f.reading(e)) return true;
  }
  return readings(base.attendees) != readings(e.attendees) || base.exdates != e.exdates ||
         base.rdates != e.rdates;
}

// The master of the series uid among records (const or not); null when
// they hold none.
template <class Records>
auto master_of(Records& records, const std::string& uid) -> decltype(&*records.begin()) {
  for (auto& e : records) {
    if (e.icsuid == uid && e.recurrence_id.empty()) return &e;
  }
  return nullptr;
}

// Whether master's series has no occurrence where recurrence_id names
// one: excluded, or not among what its start, rule and dates give.
bool lacks_occurrence(const CalEvent& master, const std::string& recurrence_id) {
  const int64_t t = ical_wall_epoch(recurrence_id, master.tzid);
  for (const std::string& x : master.exdates) {
    if (ical_wall_epoch(x, master.tzid) == t) return true;
  }
  return !series_occurs_at(master, t);
}

// A series whose start one side moved names its occurrences anew: each
// version's overrides and exclusions are read in the series as the start
// the merge takes puts it (mine's where only mine moved it, or mine wins),
// so that an override the other side added to an occurrence, or an
// occurrence it excluded, is the same occurrence of the moved series.
void align_moved_series(std::vector<CalEvent>& base, std::vector<CalEvent>& mine, std::vector<CalEvent>& theirs,
                        bool mine_wins) {
  std::vector<std::string> uids;
  for (const CalEvent& e : mine) {
    if (e.recurrence_id.empty()) uids.push_back(e.icsuid);
  }
  for (const std::string& uid : uids) {
    const CalEvent* b = master_of(base, uid);
    const CalEvent* m = master_of(mine, uid);
    const CalEvent* t = master_of(theirs, uid);
    if (!b || !m || !t) continue;
    const bool mine_moved = m->start_epoch != b->start_epoch;
    const bool theirs_moved = t->start_epoch != b->start_epoch;
    if (!mine_moved && !theirs_moved) continue;
    const CalEvent frame = mine_moved && (!theirs_moved || mine_wins) ? *m : *t;
    for (std::vector<CalEvent>* version : {&base, &mine, &theirs}) {
      const CalEvent was = *master_of(*version, uid);
      series_move_along(was, frame, *version);
    }
  }
}

// The merged series checked as a whole. An override one side made or
// changed whose occurrence the other side removed (excluded it, or ended
// the series before it) would be written beside its removal, and shown as
// an occurrence the series no longer has. One that changes nothing of the
// occurrence goes with it; else both sides changed the one occurrence:
// the removal is contested, and the side that wins (mine with mine_wins)
// has it its way: the override goes, or the series keeps the occurrence.
// Overrides a side kept beside its own removal stay as that side has them.
void settle_series(const std::vector<CalEvent>& base, const std::vector<CalEvent>& mine,
                   const std::vector<CalEvent>& theirs, bool mine_wins, EventMerge& out) {
  auto removes = [](const std::vector<CalEvent>& version, const CalEvent& o) {
    const CalEvent* m = master_of(version, o.icsuid);
    return m && lacks_occurrence(*m, o.recurrence_id);
  };
  std::vector<std::string> gone;
  for (const CalEvent& o : out.events) {
    CalEvent* master = master_of(out.events, o.icsuid);
    if (o.recurrence_id.empty() || !master || !lacks_occurrence(*master, o.recurrence_id)) continue;
    const std::string key = key_of(o);
    const CalEvent* om = find(mine, key);
    const CalEvent* ot = find(theirs, key);
    const bool mine_removes = removes(mine, o), theirs_removes = removes(theirs, o);
    if ((om && mine_removes) || (ot && theirs_removes)) continue;
    const bool owner_is_mine = om && theirs_removes;
    if (!owner_is_mine && !(ot && mine_removes)) continue;
    const CalEvent& made = owner_is_mine ? *om : *ot;
    const CalEvent& owners_master = *master_of(owner_is_mine ? mine : theirs, o.icsuid);
    const CalEvent* before = find(base, key);
    const bool changes = changed(before ? *before : series_occurrence_record(owners_master, o.recurrence_id), made);
    const std::string removal = "removal of " + component_name(o);
    if (changes && std::find(out.contested.begin(), out.contested.end(), removal) == out.contested.end())
      out.contested.push_back(removal);
    if (!changes || owner_is_mine != mine_wins) {
      gone.push_back(key);
      continue;
    }
    // The series keeps the occurrence the override stands for.
    const int64_t t = ical_wall_epoch(o.recurrence_id, master->tzid);
    std::erase_if(master->exdates, [&](const std::string& x) { return ical_wall_epoch(x, master->tzid) == t; });
    if (!series_occurs_at(*master, t)) {
      master->rrule = owners_master.rrule;
      master->rdates = owners_master.rdates;
    }
  }
  std::erase_if(out.events, [&](const CalEvent& e) {
    return std::find(gone.begin(), gone.end(), key_of(e)) != gone.end();
  });
}

}  // namespace

EventMerge cal_merge_events(const std::vector<CalEvent>& base_version, const std::vector<CalEvent>& mine_version,
                            const std::vector<CalEvent>& theirs_version, bool mine_wins) {
  std::vector<CalEvent> base = base_version, mine = mine_version, theirs = theirs_version;
  align_moved_series(base, mine, theirs, mine_wins);
  EventMerge out;
  for (const CalEvent& t : theirs) {
    const std::string key = key_of(t);
    const CalEvent* b = find(base, key);
    const CalEvent* m = find(mine, key);
    if (m) {
      out.events.push_back(merge_component(b, *m, t, mine_wins, out.contested));
    } else if (!b) {
      out.events.push_back(t);  // new on the server
    } else if (changed(*b, t)) {
      // Removed here, changed on the server.
      out.contested.push_back("removal of " + component_name(t));
      if (!mine_wins) out.events.push_back(t);
    }
  }
  for (const CalEvent& m : mine) {
    if (find(theirs, key_of(m))) continue;
    const CalEvent* b = find(base, key_of(m));
    // New here, or changed here and removed on the server.
    if (!b || changed(*b, m)) out.events.push_back(m);
  }
  settle_series(base, mine, theirs, mine_wins, out);
  return out;
}

size_t cal_events_apart(const std::vector<CalEvent>& a, const std::vector<CalEvent>& b) {
  auto fields_apart = [](const CalEvent& x, const CalEvent& y) {
    size_t n = 0;
    for (const EventField& f : kFields) n += f.reading(x) != f.reading(y);
    return n + (readings(x.attendees) != readings(y.attendees)) + (x.exdates != y.exdates) +
           (x.rdates != y.rdates);
  };
  const CalEvent none;
  size_t apart = 0;
  for (const CalEvent& e : a) {
    const CalEvent* other = find(b, key_of(e));
    apart += fields_apart(e, other ? *other : none);
  }
  for (const CalEvent& e : b) {
    if (!find(a, key_of(e))) apart += fields_apart(none, e);
  }
  return apart;
}

std::vector<std::string> cal_events_otherwise(const std::vector<CalEvent>& a, const std::vector<CalEvent>& b) {
  auto as_set = [](std::vector<std::string> dates) {
    std::sort(dates.begin(), dates.end());
    return dates;
  };
  std::vector<std::string> names;
  for (const CalEvent& e : a) {
    const CalEvent* other = find(b, key_of(e));
    if (!other) {
      names.push_back("removal of " + component_name(e));
      continue;
    }
    std::vector<const char*> fields;
    for (const EventField& f : kFields) {
      if (f.reading(e) != f.reading(*other)) fields.push_back(f.name);
    }
    if (readings(e.attendees) != readings(other->attendees)) fields.push_back("attendees");
    if (as_set(e.exdates) != as_set(other->exdates)) fields.push_back("exdates");
    if (as_set(e.rdates) != as_set(other->rdates)) fields.push_back("rdates");
    for (const char* field : fields) names.push_back(std::string(field) + " of " + component_name(e));
  }
  for (const CalEvent& e : b) {
    if (!find(a, key_of(e))) names.push_back("removal of " + component_name(e));
  }
  return names;
}

std::vector<CalEvent> cal_events_as_read(const std::vector<CalEvent>& events) {
  return ics_parse_events(ics_build_resource(events), "", "");
}

}  // namespace orvane
