#include "systemdata/platform_calendar.h"

#include "systemdata/platform_files.h"
#include "systemdata/platform_recurrence.h"
#include "systemdata/platform_time_zones.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace orvane::systemdata {

namespace fs = std::filesystem;

static const char* kCalendarFile = "calendar.json";
// Keeps step arithmetic (step × interval × 12 months) far from overflow.
static constexpr long long kMaxInterval = 1000000000;

bool calendarTimeInRange(double ms) { return ms >= kCalendarEarliestMs && ms < kCalendarLatestMs; }

std::optional<Json> calendarRead(std::string& error) {
  std::optional<Json> store = platformReadFile(kCalendarFile, error);
  if (!store) return std::nullopt;
  for (const char* key : {"calendars", "events"}) {
    auto it = store->find(key);
    if (it != store->end() && !it->is_array()) {
      error = "the \"" + std::string(key) + "\" entry of the calendar store is not a list";
      return std::nullopt;
    }
  }
  return store;
}

static const Json& arrayAt(const Json& object, const char* key) {
  static const Json empty = Json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

static std::optional<std::array<double, 3>> srgbOf(const Json& calendar) {
  auto it = calendar.find("color");
  if (it == calendar.end() || !it->is_array() || it->size() != 3) return std::nullopt;
  std::array<double, 3> rgb{};
  for (size_t i = 0; i < 3; ++i) {
    const Json& c = (*it)[i];
    if (!c.is_number()) return std::nullopt;
    rgb[i] = c.get<double>();
    if (!(rgb[i] >= 0 && rgb[i] <= 1)) return std::nullopt;
  }
  return rgb;
}

static PlatformCalendar calendarOf(const Json& j) {
  PlatformCalendar c;
  c.id = jsonText(j, "id");
  c.title = jsonText(j, "title");
  c.srgb = srgbOf(j);
  c.sourceTitle = jsonText(j, "sourceTitle");
  c.sourceType = static_cast<int>(jsonInteger(j, "sourceType", INT_MIN, INT_MAX).value_or(0));
  c.allowsContentModifications = jsonFlag(j, "allowsContentModifications", true);
  return c;
}

std::vector<PlatformCalendar> calendarsIn(const Json& file) {
  std::vector<PlatformCalendar> out;
  for (const Json& j : arrayAt(file, "calendars"))
    if (j.is_object()) out.push_back(calendarOf(j));
  return out;
}

std::optional<PlatformCalendar> calendarDefaultIn(const Json& file) {
  std::string id = jsonText(file, "defaultCalendarId");
  if (id.empty()) return std::nullopt;
  for (PlatformCalendar& c : calendarsIn(file))
    if (c.id == id) return c;
  return std::nullopt;
}

static std::optional<RecurrenceRule> ruleOf(const Json& event) {
  auto it = event.find("recurrence");
  if (it == event.end() || !it->is_object()) return std::nullopt;
  RecurrenceRule rule;
  rule.frequency = static_cast<int>(jsonInteger(*it, "frequency", 0, 3).value_or(0));
  if (std::optional<double> interval = jsonNumber(*it, "interval"))
    rule.interval = static_cast<long long>(std::clamp(std::trunc(*interval), 1.0, double(kMaxInterval)));
  rule.endMs = jsonNumber(*it, "endMs");
  rule.occurrenceCount = jsonInteger(*it, "occurrenceCount", 0, LLONG_MAX / 2);
  return rule;
}

// What decides when an event occurs; false when its times are missing or
// outside the calendar.
static bool eventTimesOf(const Json& j, PlatformEvent& e) {
  auto start = jsonNumber(j, "startMs");
  auto end = jsonNumber(j, "endMs");
  if (!start || !end || !calendarTimeInRange(*start) || !calendarTimeInRange(*end)) return false;
  e.startMs = *start;
  e.endMs = *end;
  e.occurrenceMs = *start;
  e.allDay = jsonFlag(j, "allDay", false);
  e.timezone = jsonText(j, "timezone");
  e.rule = ruleOf(j);
  return true;
}

static void eventDetailsOf(const Json& j, PlatformEvent& e) {
  e.id = jsonText(j, "id");
  e.calendarId = jsonText(j, "calendarId");
  e.title = jsonText(j, "title");
  e.location = jsonText(j, "location");
  e.notes = jsonText(j, "notes");
  e.status = static_cast<int>(jsonInteger(j, "status", INT_MIN, INT_MAX).value_or(0));
  for (const Json& a : arrayAt(j, "attendees"))
    if (a.is_string()) e.attendeeUrls.push_back(a.get<std::string>());
  for (const Json& a : arrayAt(j, "alarms"))
    if (a.is_number()) e.alarmOffsets.push_back(a.get<double>());
}

void calendarEventsInWindow(const Json& store, double startMs, double endMs,
                            const EventOccurrences& each) {
  for (const Json& j : arrayAt(store, "events")) {
    PlatformEvent e;
    if (!j.is_object() || !eventTimesOf(j, e)) continue;
    std::vector<double> starts = recurrenceStarts(e, startMs, endMs);
    if (starts.empty()) continue;
    eventDetailsOf(j, e);
    each(e, starts);
  }
}

bool calendarTimeZoneExists(const std::string& name) { return timeZoneNamed(name) != nullptr; }

std::string calendarDefaultTimeZone() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string name = tz[0] == ':' ? tz + 1 : tz;
    if (calendarTimeZoneExists(name)) return name;
  }
  std::ifstream file("/etc/timezone");
  std::string name;
  if (std::getline(file, name) && calendarTimeZoneExists(name)) return name;
  std::error_code ec;
  std::string link = fs::read_symlink("/etc/localtime", ec).string();
  if (size_t at = link.find("zoneinfo/"); !ec && at != std::string::npos) {
    name = link.substr(at + 9);
    if (calendarTimeZoneExists(name)) return name;
  }
  return "UTC";
}

static std::string newEventId() {
  std::random_device random;
  char text[33];
  for (int i = 0; i < 4; ++i) std::snprintf(text + 8 * i, 9, "%08X", static_cast<unsigned>(random()));
  return text;
}

static Json eventJson(const PlatformEvent& e) {
  Json j = {{"id", e.id},           {"calendarId", e.calendarId}, {"title", e.title},
            {"startMs", e.startMs}, {"endMs", e.endMs},           {"allDay", e.allDay},
            {"timezone", e.timezone}, {"location", e.location},   {"notes", e.notes},
            {"status", e.status},   {"attendees", e.attendeeUrls}, {"alarms", e.alarmOffsets}};
  if (e.rule) {
    Json r = {{"frequency", e.rule->frequency}, {"interval", e.rule->interval}};
    if (e.rule->endMs) r["endMs"] = *e.rule->endMs;
    if (e.rule->occurrenceCount) r["occurrenceCount"] = *e.rule->occurrenceCount;
    j["recurrence"] = r;
  }
  return j;
}

bool calendarSaveEvent(Json& store, PlatformEvent& event, std::string& error) {
  const PlatformCalendar* calendar = nullptr;
  std::vector<PlatformCalendar> calendars = calendarsIn(store);
  for (const PlatformCalendar& c : calendars)
    if (c.id == event.calendarId) calendar = &c;
  if (!calendar) {
    error = "The event has no calendar.";
    return false;
  }
  if (!calendar->allowsContentModifications) {
    error = "The calendar \"" + calendar->title + "\" is read-only.";
    return false;
  }
  if (!calendarTimeInRange(event.startMs) || !calendarTimeInRange(event.endMs)) {
    error = "The event's times are outside the years 1 to 9999.";
    return false;
  }
  if (event.endMs < event.startMs) {
    error = "The event ends before it starts.";
    return false;
  }
  event.id = newEventId();
  Json& events = store["events"];
  if (events.is_null()) events = Json::array();
  events.push_back(eventJson(event));
  std::string writeError;
  if (!platformWriteFile(kCalendarFile, store, writeError)) {
    error = "The calendar store cannot be written (" + writeError + ").";
    return false;
  }
  return true;
}

}  // namespace orvane::systemdata
