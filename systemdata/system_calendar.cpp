#include "systemdata/system_calendar.h"

#include "systemdata/line_protocol.h"
#include "systemdata/platform_files.h"
#include "systemdata/platform_privacy.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace orvane::systemdata {

static const char* calendarStatusWord(int code) {
  switch (code) {
    case 1: return "restricted";
    case 2: return "denied";
    case 3: return "authorized";
    case 4: return "writeOnly";
    default: return "notDetermined";
  }
}

static int calendarCode() { return platformAuthorizationCode(PrivacyEntity::calendar); }

std::string reportedCalendarStatus() {
  if (!calendarPromptable) return "misconfigured";
  return calendarStatusWord(calendarCode());
}

void requestCalendarAccess(const Json& id) {
  if (!calendarPromptable) {
    respondOk(id, {{"status", "misconfigured"}});
    return;
  }
  // The reply tells the status after the request, whatever was granted.
  platformRequestAccess(PrivacyEntity::calendar,
                        [id](bool, const std::optional<std::string>& error) {
                          if (error)
                            respondError(id, "calendar access request failed: " + *error);
                          else
                            respondOk(id, {{"status", reportedCalendarStatus()}});
                        });
}

static std::string colorHex(const std::optional<std::array<double, 3>>& srgb) {
  if (!srgb) return "#888888";
  char text[8];
  std::snprintf(text, sizeof text, "#%02X%02X%02X",
                static_cast<unsigned>(std::lround((*srgb)[0] * 255)),
                static_cast<unsigned>(std::lround((*srgb)[1] * 255)),
                static_cast<unsigned>(std::lround((*srgb)[2] * 255)));
  return text;
}

Json calendarDict(const PlatformCalendar& calendar, const std::string& defaultId) {
  return {{"id", calendar.id},
          {"title", calendar.title},
          {"colorHex", colorHex(calendar.srgb)},
          {"sourceTitle", calendar.sourceTitle},
          {"sourceType", calendar.sourceType},
          {"isDefault", !defaultId.empty() && calendar.id == defaultId},
          {"allowsContentModifications", calendar.allowsContentModifications}};
}

// The store for a listing; none, with the failure replied, when it cannot
// be read: a corrupt store is not an empty calendar.
static const CalendarStore* storeForListing(const Json& id) {
  std::string error;
  const CalendarStore* store = calendarRead(error);
  if (!store) respondError(id, "calendar fetch failed: " + error);
  return store;
}

void listCalendars(const Json& id) {
  if (calendarCode() != 3) {
    respondError(id, "not-authorized");
    return;
  }
  const CalendarStore* store = storeForListing(id);
  if (!store) return;
  std::optional<PlatformCalendar> fallback = calendarDefaultIn(*store);
  std::string defaultId = fallback ? fallback->id : "";
  Json calendars = Json::array();
  for (const PlatformCalendar& c : store->calendars)
    calendars.push_back(calendarDict(c, defaultId));
  respondOk(id, {{"calendars", std::move(calendars)}, {"defaultCalendarId", defaultId}});
}

static std::string withoutMailto(std::string url) {
  static const std::string prefix = "mailto:";
  std::string out;
  for (size_t i = 0; i < url.size();) {
    bool match = i + prefix.size() <= url.size();
    for (size_t k = 0; match && k < prefix.size(); ++k)
      match = std::tolower(static_cast<unsigned char>(url[i + k])) == prefix[k];
    if (match) {
      i += prefix.size();
    } else {
      out += url[i++];
    }
  }
  return out;
}

static const char* statusText(int code) {
  if (code == 3) return "cancelled";
  if (code == 2) return "tentative";
  return "confirmed";
}

Json eventDict(const PlatformEvent& event) {
  Json attendees = Json::array();
  for (const std::string& url : event.attendeeUrls) attendees.push_back(withoutMailto(url));
  Json dict = {{"id", event.id},
               {"calendarId", event.calendarId},
               {"title", event.title},
               {"startMs", event.startMs},
               {"endMs", event.endMs},
               {"allDay", event.allDay},
               {"timezone", event.timezone},
               {"location", event.location},
               {"notes", event.notes},
               {"status", statusText(event.status)},
               {"recurring", event.rule.has_value()},
               {"occurrenceStartMs", event.startMs},
               {"attendees", std::move(attendees)}};
  if (event.rule) dict["seriesId"] = event.id;
  return dict;
}

// Appends a time as the JSON writer writes it ("1767261600000.0"), without
// making a JSON value for it: whole milliseconds below 10^15, as times of
// the calendar are, are written at once.
static void appendTime(std::string& out, double ms) {
  if (ms == std::trunc(ms) && std::fabs(ms) < 1e15 && !(ms == 0 && std::signbit(ms))) {
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, static_cast<long long>(ms)).ptr;
    out.append(digits, end);
    out += ".0";
  } else {
    out += Json(ms).dump();
  }
}

// The event object of each occurrence. Occurrences differ only in their
// times: the rest of the object is encoded once and the times added for each
// (the order of keys carries no meaning).
static void addOccurrences(ListReply& reply, const PlatformEvent& event,
                           const std::vector<Occurrence>& occurrences) {
  Json rest = eventDict(event);
  for (const char* key : {"startMs", "endMs", "occurrenceStartMs"}) rest.erase(key);
  std::optional<std::string> encoded = encodeJson(rest);
  if (!encoded) {
    reply.add(rest);  // refused there like any object that cannot be encoded
    return;
  }
  encoded->pop_back();  // its closing brace, after at least one key
  std::string item;
  for (const Occurrence& occurrence : occurrences) {
    item = *encoded;
    item += ",\"startMs\":";
    appendTime(item, occurrence.startMs);
    item += ",\"endMs\":";
    appendTime(item, occurrence.endMs);
    item += ",\"occurrenceStartMs\":";
    appendTime(item, occurrence.startMs);
    item += '}';
    reply.addEncoded(item);
  }
}

void listEvents(const Json& id, const Json& request) {
  if (calendarCode() != 3) {
    respondError(id, "not-authorized");
    return;
  }
  auto start = request.find("startMs");
  auto end = request.find("endMs");
  if (start == request.end() || !start->is_number() || end == request.end() ||
      !end->is_number()) {
    respondError(id, "listEvents requires startMs/endMs");
    return;
  }
  const CalendarStore* store = storeForListing(id);
  if (!store) return;
  // A year of a busy calendar is tens of thousands of occurrences: each is
  // encoded as it comes rather than all held as JSON values at once.
  ListReply reply(id, "events");
  calendarEventsInWindow(*store, start->get<double>(), end->get<double>(),
                         [&](const PlatformEvent& event, const std::vector<Occurrence>& occurrences) {
                           addOccurrences(reply, event, occurrences);
                         });
  reply.send();
}

// A number taken as an integer, its fraction dropped toward zero; values
// beyond the integer range are held at its ends.
static long long wholeNumber(const Json& value) {
  double n = std::trunc(value.get<double>());
  if (std::isnan(n)) return 0;
  if (n >= 9.2e18) return 9200000000000000000LL;
  if (n <= -9.2e18) return -9200000000000000000LL;
  return static_cast<long long>(n);
}

std::optional<RecurrenceRule> recurrenceRule(const Json& recurrence) {
  auto freq = recurrence.find("freq");
  if (freq == recurrence.end() || !freq->is_string()) return std::nullopt;
  static const char* const names[] = {"daily", "weekly", "monthly", "yearly"};
  RecurrenceRule rule;
  rule.frequency = -1;
  for (int i = 0; i < 4; ++i)
    if (*freq == names[i]) rule.frequency = i;
  if (rule.frequency < 0) return std::nullopt;
  auto interval = recurrence.find("interval");
  if (interval != recurrence.end() && interval->is_number())
    rule.interval = std::max(1LL, wholeNumber(*interval));
  auto until = recurrence.find("untilMs");
  auto count = recurrence.find("count");
  if (until != recurrence.end() && until->is_number())
    rule.endMs = until->get<double>();
  else if (count != recurrence.end() && count->is_number() && wholeNumber(*count) > 0)
    rule.occurrenceCount = wholeNumber(*count);
  return rule;
}

static bool isEventInput(const Json& request) {
  auto event = request.find("event");
  if (event == request.end() || !event->is_object()) return false;
  auto title = event->find("title");
  auto start = event->find("startMs");
  auto end = event->find("endMs");
  return title != event->end() && title->is_string() && start != event->end() &&
         start->is_number() && end != event->end() && end->is_number();
}

static std::vector<double> reminderOffsets(const Json& input) {
  auto reminders = input.find("remindersMinutes");
  if (reminders == input.end() || !reminders->is_array()) return {};
  std::vector<double> offsets;
  for (const Json& minutes : *reminders) {
    if (!minutes.is_number()) return {};
    offsets.push_back(-60.0 * static_cast<double>(wholeNumber(minutes)));
  }
  return offsets;
}

// The new event a createEvent request describes, in `calendar`.
static PlatformEvent newEvent(const Json& input, const PlatformCalendar& calendar) {
  PlatformEvent event;
  event.calendarId = calendar.id;
  event.title = input["title"].get<std::string>();
  event.startMs = input["startMs"].get<double>();
  event.endMs = input["endMs"].get<double>();
  event.allDay = input.contains("allDay") && input["allDay"].is_boolean() && input["allDay"].get<bool>();
  // An all-day event keeps no zone: it is a span of dates.
  if (!event.allDay) event.timezone = calendarDefaultTimeZone();
  if (!event.allDay && input.contains("timezone") && input["timezone"].is_string()) {
    std::string zone = input["timezone"].get<std::string>();
    if (!zone.empty()) event.timezone = calendarTimeZoneExists(zone) ? zone : "";
  }
  if (input.contains("location") && input["location"].is_string())
    event.location = input["location"].get<std::string>();
  if (input.contains("notes") && input["notes"].is_string())
    event.notes = input["notes"].get<std::string>();
  if (input.contains("recurrence") && input["recurrence"].is_object())
    event.rule = recurrenceRule(input["recurrence"]);
  event.alarmOffsets = reminderOffsets(input);
  return event;
}

// Stores the event of a valid createEvent request; the error text of the
// reply when it cannot. The store stays locked from its read to the write
// of the new event, so that no other writer's change in between is lost,
// and no longer: the reply is written after, as a client that does not read
// must not hold up other writers.
static std::optional<std::string> storeNewEvent(const Json& input, Json& result) {
  DataDirLock lock;
  if (lock.timedOut()) return "save failed: " + lock.error();
  if (!lock.held())
    return "save failed: The calendar store cannot be locked (" + lock.error() + ").";
  std::string error;
  const CalendarStore* store = calendarRead(error);
  if (!store) return "save failed: The calendar store cannot be read (" + error + ").";
  std::optional<PlatformCalendar> calendar = calendarDefaultIn(*store);
  if (!calendar) return "no-default-calendar";
  PlatformEvent event = newEvent(input, *calendar);
  if (!calendarSaveEvent(event, error)) return "save failed: " + error;
  result = {{"id", event.id}, {"calendarId", calendar->id}};
  return std::nullopt;
}

void createEvent(const Json& id, const Json& request) {
  int code = calendarCode();
  if (code != 3 && code != 4) {
    respondError(id, "not-authorized");
    return;
  }
  if (!isEventInput(request)) {
    respondError(id, "createEvent requires event{title,startMs,endMs}");
    return;
  }
  Json result;
  if (std::optional<std::string> error = storeNewEvent(request["event"], result))
    respondError(id, *error);
  else
    respondOk(id, std::move(result));
}

}  // namespace orvane::systemdata
