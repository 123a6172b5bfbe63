#include "dav/series_move.h"

#include "dav/ical_reader.h"
#include "dav/ical_writer.h"
#include "dav/recurrence.h"
#include "dav/time_zones.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// The series' value moved along, read as the wall clock it names in the
// series as it was.
int64_t moved_wall(const std::string& value, const CalEvent& was, const CalEvent& moved) {
  return ical_wall_epoch(value, was.tzid) + (moved.start_epoch - was.start_epoch);
}

// An UNTIL moved along in its own form: a date, a floating time, or UTC
// (the instant of the moved wall clock, for a series with a zone).
std::string moved_until(const std::string& value, const CalEvent& was, const CalEvent& moved) {
  std::string v = trim(value);
  int64_t wall = moved_wall(v, was, moved);
  if (v.size() < 15 || v[8] != 'T') return epoch_to_ical_date(wall);
  if (v.back() == 'Z' || v.back() == 'z') return epoch_to_ical_utc(tz_instant_of(was.tzid, wall));
  return epoch_to_ical_local(wall);
}

// The EXDATEs of was's series as they read in the series moved to moved's
// start, in moved's form.
void move_exdates(const CalEvent& was, const CalEvent& moved, std::vector<std::string>& exdates) {
  for (std::string& x : exdates) x = ical_raw_for(moved, moved_wall(x, was, moved));
}

}  // namespace

void series_move_master(const CalEvent& was, CalEvent& moved) {
  if (moved.start_epoch == was.start_epoch) return;
  move_exdates(was, moved, moved.exdates);
  // A rule sent with the move ends where its sender said.
  if (moved.rrule != was.rrule) return;
  std::vector<std::string> parts = split(moved.rrule, ';');
  std::string rule;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& part = parts[i];
    size_t eq = part.find('=');
    bool until = eq != std::string::npos && ascii_upper(part.substr(0, eq)) == "UNTIL";
    if (i > 0) rule += ';';
    rule += until ? part.substr(0, eq + 1) + moved_until(part.substr(eq + 1), was, moved) : part;
  }
  moved.rrule = rule;
}

void series_move_override(const CalEvent& was, const CalEvent& moved, CalEvent& override_event) {
  int64_t delta = moved.start_epoch - was.start_epoch;
  if (delta == 0) return;
  override_event.recurrence_epoch = moved_wall(override_event.recurrence_id, was, moved);
  override_event.recurrence_id = ical_raw_for(moved, override_event.recurrence_epoch);
  override_event.start_epoch += delta;
  override_event.end_epoch += delta;
  override_event.start_raw.clear();
  override_event.end_raw.clear();
}

void series_move_along(const CalEvent& was, const CalEvent& frame, std::vector<CalEvent>& records) {
  if (frame.start_epoch == was.start_epoch) return;
  for (CalEvent& r : records) {
    if (r.icsuid != was.icsuid) continue;
    if (r.recurrence_id.empty()) {
      move_exdates(was, frame, r.exdates);
    } else {
      series_move_override(was, frame, r);
    }
  }
}

bool series_change_records(const CalEvent& was, const CalEvent& now, std::vector<CalEvent>& records) {
  bool changed = false;
  std::vector<CalEvent> out;
  for (CalEvent& r : records) {
    if (r.id == was.id) {
      out.push_back(now);
      continue;
    }
    if (r.icsuid != was.icsuid || r.recurrence_id.empty()) {
      out.push_back(std::move(r));
      continue;
    }
    bool replaced = series_occurs_at(was, ical_wall_epoch(r.recurrence_id, was.tzid));
    if (now.start_epoch != was.start_epoch) {
      series_move_override(was, now, r);
      r.sequence_no += 1;
      r.ics = ics_merge_vevent(r);
      changed = true;
    }
    if (replaced && !series_occurs_at(now, ical_wall_epoch(r.recurrence_id, now.tzid))) {
      changed = true;
      continue;
    }
    out.push_back(std::move(r));
  }
  records = std::move(out);
  return changed;
}

}  // namespace orvane
