#include "dav/recurrence.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/rrule.h"
#include "dav/time_zones.h"
#include "store/base/text.h"

namespace orvane {
namespace {

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return r;
}

void sort_unique(std::vector<int64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

bool is_cancelled(const CalEvent& e) { return ascii_upper(e.status) == "CANCELLED"; }

// An unreadable start also gives epoch 0: a series starts there only when
// its text says 1 January 1970.
bool has_start(const CalEvent& e) { return e.start_epoch != 0 || e.start_raw.rfind("19700101", 0) == 0; }

using Shared = std::shared_ptr<const CalEvent>;

// An override stands in for its occurrence when it overlaps the window.
void add_override(const Shared& o, int64_t from, int64_t to, std::vector<CalInstance>& out) {
  if (o->start_epoch < to && o->end_epoch > from) {
    out.push_back({o, o->start_epoch, o->end_epoch, o->recurrence_id, true});
  }
}

// The starts of master's series from its start up to limit (those
// before reach may be left out), its RDATEs among them, ascending.
std::vector<int64_t> series_starts(const CalEvent& master, int64_t limit, int64_t reach) {
  std::vector<int64_t> starts;
  if (master.rrule.empty()) {
    starts.push_back(master.start_epoch);
  } else if (has_start(master)) {
    starts = rrule_starts(master.rrule, master.start_epoch, master.all_day, limit, master.tzid, reach);
  }
  for (const std::string& rd : master.rdates) starts.push_back(ical_wall_epoch(rd, master.tzid));
  sort_unique(starts);
  return starts;
}

void expand_master(const Shared& shared, const std::vector<Shared>& overrides, int64_t from, int64_t to,
                   std::set<std::string>& matched, std::vector<CalInstance>& out) {
  const CalEvent& master = *shared;
  // Values in UTC name instants, which the series' own zone turns into
  // its wall clock; the stored recurrence epoch of an override may have
  // been read without that.
  const std::string& zone = master.tzid;
  std::map<int64_t, const Shared*> by_recurrence;
  for (const Shared& o : overrides) by_recurrence[ical_wall_epoch(o->recurrence_id, zone)] = &o;
  std::set<int64_t> excluded;
  for (const std::string& x : master.exdates) excluded.insert(ical_wall_epoch(x, zone));
  int64_t duration = sat_sub(master.end_epoch, master.start_epoch);

  // Only a start after reach can give an occurrence that ends in the window.
  int64_t reach = sat_sub(from, std::max<int64_t>(duration, 0));
  for (int64_t c : series_starts(master, to, reach)) {
    if (excluded.count(c)) continue;
    auto o = by_recurrence.find(c);
    if (o != by_recurrence.end()) {
      const Shared& replacing = *o->second;
      matched.insert(replacing->id);
      if (!is_cancelled(*replacing)) add_override(replacing, from, to, out);
      continue;
    }
    int64_t end = duration < 0 ? c : sat_add(c, duration);
    if (c < to && end > from) out.push_back({shared, c, end, ical_raw_for(master, c), false});
  }
}

}  // namespace

bool series_occurs_at(const CalEvent& master, int64_t t) {
  std::vector<int64_t> starts = series_starts(master, t, t);
  return std::binary_search(starts.begin(), starts.end(), t);
}

CalEvent series_occurrence_record(const CalEvent& master, const std::string& instance_id) {
  CalEvent record = master;
  const int64_t t = ical_wall_epoch(instance_id, master.tzid);
  record.id.clear();
  record.recurrence_id = instance_id;
  record.recurrence_epoch = t;
  record.start_epoch = t;
  record.end_epoch = t + (master.end_epoch - master.start_epoch);
  record.start_raw = instance_id;
  record.end_raw.clear();
  record.rrule.clear();
  record.exdates.clear();
  record.rdates.clear();
  return record;
}

std::vector<CalInstance> expand_events(std::vector<CalEvent> events, int64_t from, int64_t to) {
  // Series key: calendar id, resource, UID, joined by 0x1F; a later
  // master of a key replaces the earlier one. A series lives in one
  // resource, so two resources of one UID (an event made here that the
  // server would not take beside another client's of that UID) are two
  // series, and both show. Each record moves into the one copy its
  // occurrences share; those with none to show are gone when this returns.
  std::map<std::string, Shared> masters;
  std::map<std::string, std::vector<Shared>> overrides;
  for (CalEvent& e : events) {
    std::string key = e.calendar_id + '\x1F' + e.href + '\x1F' + e.icsuid;
    Shared record = std::make_shared<const CalEvent>(std::move(e));
    if (record->recurrence_id.empty()) {
      masters[key] = std::move(record);
    } else {
      overrides[key].push_back(std::move(record));
    }
  }
  std::vector<CalEvent>().swap(events);

  std::vector<CalInstance> out;
  std::set<std::string> matched;
  static const std::vector<Shared> none;
  for (const auto& [key, master] : masters) {
    auto o = overrides.find(key);
    expand_master(master, o == overrides.end() ? none : o->second, from, to, matched, out);
  }
  // Overrides that replaced no generated occurrence: an orphan, one for an
  // excluded instant, or one whose RECURRENCE-ID the rule never reached.
  for (const auto& [key, list] : overrides) {
    for (const Shared& o : list) {
      if (!matched.count(o->id) && !is_cancelled(*o)) add_override(o, from, to, out);
    }
  }
  std::sort(out.begin(), out.end(),
                   [](const CalInstance& a, const CalInstance& b) { return a.instance_start < b.instance_start; });
  return out;
}

}  // namespace orvane
