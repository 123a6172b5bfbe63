#include "systemdata/platform_calendar.h"

#include "systemdata/platform_files.h"

#include <unistd.h>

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
static constexpr double kDayMs = 86400000.0;
// A rule with no end over a very long window stops here rather than filling
// memory.
static constexpr long long kMaxSteps = 50000;
// Keeps step arithmetic (step × interval × 12 months) far from overflow.
static constexpr long long kMaxInterval = 1000000000;

static Json readCalendarFileOrEmpty() {
  std::lock_guard<std::mutex> guard(platformFileLock());
  std::string error;
  std::optional<Json> file = platformReadFile(kCalendarFile, error);
  if (file) return *file;
  std::fprintf(stderr, "OrvaneSystemData: %s\n", error.c_str());
  return Json::object();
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

static std::vector<PlatformCalendar> calendarsIn(const Json& file) {
  std::vector<PlatformCalendar> out;
  for (const Json& j : arrayAt(file, "calendars"))
    if (j.is_object()) out.push_back(calendarOf(j));
  return out;
}

static std::optional<PlatformCalendar> defaultIn(const Json& file) {
  std::string id = jsonText(file, "defaultCalendarId");
  if (id.empty()) return std::nullopt;
  for (PlatformCalendar& c : calendarsIn(file))
    if (c.id == id) return c;
  return std::nullopt;
}

std::vector<PlatformCalendar> calendarList() { return calendarsIn(readCalendarFileOrEmpty()); }

std::optional<PlatformCalendar> calendarDefault() { return defaultIn(readCalendarFileOrEmpty()); }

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

static std::optional<PlatformEvent> eventOf(const Json& j) {
  auto start = jsonNumber(j, "startMs");
  auto end = jsonNumber(j, "endMs");
  if (!start || !end) return std::nullopt;
  PlatformEvent e;
  e.id = jsonText(j, "id");
  e.calendarId = jsonText(j, "calendarId");
  e.title = jsonText(j, "title");
  e.startMs = *start;
  e.endMs = *end;
  e.occurrenceMs = *start;
  e.allDay = jsonFlag(j, "allDay", false);
  e.timezone = jsonText(j, "timezone");
  e.location = jsonText(j, "location");
  e.notes = jsonText(j, "notes");
  e.status = static_cast<int>(jsonInteger(j, "status", INT_MIN, INT_MAX).value_or(0));
  for (const Json& a : arrayAt(j, "attendees"))
    if (a.is_string()) e.attendeeUrls.push_back(a.get<std::string>());
  for (const Json& a : arrayAt(j, "alarms"))
    if (a.is_number()) e.alarmOffsets.push_back(a.get<double>());
  e.rule = ruleOf(j);
  return e;
}

static bool overlaps(double start, double end, double windowStart, double windowEnd) {
  if (start >= windowEnd) return false;
  return end > windowStart || (end <= start && start >= windowStart);
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
static long long daysFromCivil(long long y, long long m, long long d) {
  y -= m <= 2;
  long long era = (y >= 0 ? y : y - 399) / 400;
  long long yoe = y - era * 400;
  long long doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static void civilFromDays(long long z, long long& y, long long& m, long long& d) {
  z += 719468;
  long long era = (z >= 0 ? z : z - 146096) / 146097;
  long long doe = z - era * 146097;
  long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long long mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// The start of step `k` of a rule, or none when that month has no such day
// (the 31st of a short month, 29 February of a common year).
static std::optional<double> stepStart(const PlatformEvent& e, long long k) {
  const RecurrenceRule& r = *e.rule;
  if (r.frequency == 0 || r.frequency == 1) {
    double period = kDayMs * (r.frequency == 0 ? 1 : 7);
    return e.startMs + static_cast<double>(k * r.interval) * period;
  }
  double day = std::floor(e.startMs / kDayMs);
  double timeOfDay = e.startMs - day * kDayMs;
  long long y, m, d;
  civilFromDays(static_cast<long long>(day), y, m, d);
  long long months = (m - 1) + k * r.interval * (r.frequency == 2 ? 1 : 12);
  long long ny = y + months / 12, nm = months % 12 + 1;
  long long next = daysFromCivil(nm == 12 ? ny + 1 : ny, nm == 12 ? 1 : nm + 1, 1);
  long long monthLength = next - daysFromCivil(ny, nm, 1);
  if (d > monthLength) return std::nullopt;
  return static_cast<double>(daysFromCivil(ny, nm, d)) * kDayMs + timeOfDay;
}

static void expandInto(const PlatformEvent& e, double windowStart, double windowEnd,
                       std::vector<PlatformEvent>& out) {
  if (!e.rule) {
    if (overlaps(e.startMs, e.endMs, windowStart, windowEnd)) out.push_back(e);
    return;
  }
  double duration = e.endMs - e.startMs;
  long long produced = 0;
  for (long long k = 0; k < kMaxSteps; ++k) {
    std::optional<double> start = stepStart(e, k);
    if (!start) continue;
    if (*start >= windowEnd) return;
    if (e.rule->endMs && *start > *e.rule->endMs) return;
    if (e.rule->occurrenceCount && produced >= *e.rule->occurrenceCount) return;
    ++produced;
    if (!overlaps(*start, *start + duration, windowStart, windowEnd)) continue;
    PlatformEvent occurrence = e;
    occurrence.startMs = *start;
    occurrence.endMs = *start + duration;
    occurrence.occurrenceMs = *start;
    out.push_back(std::move(occurrence));
  }
}

std::vector<PlatformEvent> calendarEventsInWindow(double startMs, double endMs) {
  Json file = readCalendarFileOrEmpty();
  std::vector<PlatformEvent> out;
  for (const Json& j : arrayAt(file, "events")) {
    if (!j.is_object()) continue;
    if (std::optional<PlatformEvent> e = eventOf(j)) expandInto(*e, startMs, endMs, out);
  }
  return out;
}

static fs::path zoneDir() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? dir : "/usr/share/zoneinfo";
}

bool calendarTimeZoneExists(const std::string& name) {
  // Only names inside the zone database: no absolute paths, no way up.
  fs::path rel(name);
  if (name.empty() || rel.is_absolute()) return false;
  for (const fs::path& part : rel)
    if (part == ".." || part == ".") return false;
  std::error_code ec;
  return fs::is_regular_file(zoneDir() / rel, ec);
}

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

bool calendarSaveEvent(PlatformEvent& event, std::string& error) {
  std::lock_guard<std::mutex> guard(platformFileLock());
  std::string readError;
  std::optional<Json> file = platformReadFile(kCalendarFile, readError);
  if (!file) {
    // Never write over a store we could not read: its events would be lost.
    error = "The calendar store cannot be read (" + readError + ").";
    return false;
  }
  const PlatformCalendar* calendar = nullptr;
  std::vector<PlatformCalendar> calendars = calendarsIn(*file);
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
  if (event.endMs < event.startMs) {
    error = "The event ends before it starts.";
    return false;
  }
  event.id = newEventId();
  Json& events = (*file)["events"];
  if (!events.is_array()) events = Json::array();
  events.push_back(eventJson(event));
  std::string writeError;
  if (!platformWriteFile(kCalendarFile, *file, writeError)) {
    error = "The calendar store cannot be written (" + writeError + ").";
    return false;
  }
  return true;
}

}  // namespace orvane::systemdata
