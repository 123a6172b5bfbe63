#pragma once
// Calendar records: one CalDAV collection of an account, and the events
// stored in it (single events, masters of recurring series and overridden
// occurrences of a series).

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct CalendarInfo {
  std::string id;  // "cal-..."; empty before the first store
  std::string account_id;
  std::string path;  // collection path on the server, in href_normal_form; (account_id, path) is unique
  std::string name;
  std::string description;
  std::string color;  // as the server gives it
  int32_t sort_order = 0;
  bool read_only = false;
  bool visible = true;  // the user's choice; kept across server refreshes
  std::string ctag;
  std::string sync_token;
};

struct CalAttendee {
  std::string name;
  std::string email;
  std::string partstat = "NEEDS-ACTION";

  bool operator==(const CalAttendee&) const = default;
};

// Rows are identified by (calendar_id, href, icsuid, recurrence_id); the
// store keeps and compares hrefs in href_normal_form. A series is one master row (empty recurrence_id) plus one row
// per overridden occurrence, all sharing the resource's href and etag.
struct CalEvent {
  std::string id;           // "evt-..."; empty before the first store
  std::string calendar_id;  // must name a stored calendar
  std::string account_id;
  std::string icsuid;
  std::string href;  // server resource holding the event
  std::string etag;
  std::string ics;  // raw iCalendar text, kept as given
  std::string title;
  std::string description;
  std::string location;
  std::string status = "CONFIRMED";
  std::string organizer_name;
  std::string organizer_email;
  std::vector<CalAttendee> attendees;
  int64_t start_epoch = 0;
  int64_t end_epoch = 0;
  bool all_day = false;
  std::string tzid;
  std::string start_raw;  // value texts as read, so they can be written back alike
  std::string end_raw;
  std::string rrule;
  std::vector<std::string> exdates;
  std::vector<std::string> rdates;
  std::string recurrence_id;     // the replaced occurrence's value text; empty for a master
  int64_t recurrence_epoch = 0;  // that occurrence's time; 0 otherwise
  bool has_alarm = false;
  int64_t alarm_offset_seconds = 0;
  int32_t sequence_no = 0;
};

// The text indexed as an event's participants: organizer name and address,
// then each attendee's name and address, all joined by single spaces. Empty
// parts keep their spaces; participation statuses are left out.
std::string participants_text(const CalEvent& e);

}  // namespace orvane
