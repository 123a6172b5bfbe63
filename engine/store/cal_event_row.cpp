/*
 * Turns event rows into CalEvent records and attendee lists into the JSON text such a row keeps.
 * The column list and row_cal_event are tied by position alone: the name at place n, counted from
 * zero, is read with index n, so a column added or moved in one must move in the other.
 * attendees_json_of and attendees_from are inverses that share the keys email, name and partstat.
 */
#include "store/cal_event_row.h"

#include "store/base/json_lists.h"
#include "store/base/json_util.h"

namespace orvane {

const char* const kCalEventColumns =
    "id,calendar_id,account_id,icsuid,href,etag,ics,title,description,location,status,"
    "organizer_name,organizer_email,attendees_json,start_epoch,end_epoch,start_raw,end_raw,"
    "all_day,tzid,rrule,exdates_json,rdates_json,recurrence_id,recurrence_epoch,has_alarm,"
    "alarm_offset_seconds,sequence_no";

namespace {

std::vector<CalAttendee> attendees_from(const std::string& text) {
  std::vector<CalAttendee> out;
  for (const json& e : stored_json_array(text)) {
    CalAttendee a;
    a.name = js_value(e, "name", "");
    a.email = js_value(e, "email", "");
    // An attendee stored without a partstat reads as NEEDS-ACTION, the iCalendar default, while a
    // missing name or email reads as empty text.
    a.partstat = js_value(e, "partstat", "NEEDS-ACTION");
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace

CalEvent row_cal_event(const Statement& st) {
  CalEvent e;
  e.id = st.text(0);
  e.calendar_id = st.text(1);
  e.account_id = st.text(2);
  e.icsuid = st.text(3);
  e.href = st.text(4);
  e.etag = st.text(5);
  e.ics = st.text(6);
  e.title = st.text(7);
  e.description = st.text(8);
  e.location = st.text(9);
  e.status = st.text(10);
  e.organizer_name = st.text(11);
  e.organizer_email = st.text(12);
  e.attendees = attendees_from(st.text(13));
  e.start_epoch = st.int64(14);
  e.end_epoch = st.int64(15);
  e.start_raw = st.text(16);
  e.end_raw = st.text(17);
  e.all_day = st.flag(18);
  e.tzid = st.text(19);
  e.rrule = st.text(20);
  e.exdates = string_list_from(st.text(21));
  e.rdates = string_list_from(st.text(22));
  e.recurrence_id = st.text(23);
  e.recurrence_epoch = st.int64(24);
  e.has_alarm = st.flag(25);
  e.alarm_offset_seconds = st.int64(26);
  e.sequence_no = st.int32(27);
  return e;
}

std::string attendees_json_of(const std::vector<CalAttendee>& attendees) {
  // Starting from an array makes an empty list dump as [] and not as null.
  json arr = json::array();
  for (const CalAttendee& a : attendees) {
    arr.push_back({{"email", a.email}, {"name", a.name}, {"partstat", a.partstat}});
  }
  return json_dump_safe(arr);
}

}  // namespace orvane
