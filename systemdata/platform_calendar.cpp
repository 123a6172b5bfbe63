#include "systemdata/platform_calendar.h"

#include "systemdata/platform_files.h"
#include "systemdata/platform_recurrence.h"
#include "zoneinfo/zone_database.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>

namespace orvane::systemdata {

// Keeps step arithmetic (step × interval × 12 months) far from overflow.
static constexpr long long kMaxInterval = 1000000000;

bool calendarTimesInRange(double startMs, double endMs) {
  return startMs >= kCalendarEarliestMs && startMs < kCalendarLatestMs &&
         endMs >= kCalendarEarliestMs && endMs <= kCalendarLatestMs;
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

std::optional<PlatformCalendar> calendarDefaultIn(const CalendarStore& store) {
  if (store.defaultCalendarId.empty()) return std::nullopt;
  for (const PlatformCalendar& c : store.calendars)
    if (c.id == store.defaultCalendarId) return c;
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
  if (!start || !end || !calendarTimesInRange(*start, *end)) return false;
  e.startMs = *start;
  e.endMs = *end;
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

// An event of the store; none when it is no object or its times are missing
// or outside the calendar.
static std::optional<PlatformEvent> eventOf(const Json& j) {
  PlatformEvent e;
  if (!j.is_object() || !eventTimesOf(j, e)) return std::nullopt;
  eventDetailsOf(j, e);
  return e;
}

// The store a file's text holds; none, with the reason in `error`, when the
// text is no calendar store.
static std::optional<CalendarStore> storeOf(std::string_view text, std::string& error) {
  std::optional<Json> file = platformParseFile(kCalendarFile, text, error);
  if (!file) return std::nullopt;
  for (const char* key : {"calendars", "events"}) {
    auto it = file->find(key);
    if (it != file->end() && !it->is_array()) {
      error = "the \"" + std::string(key) + "\" entry of the calendar store is not a list";
      return std::nullopt;
    }
  }
  CalendarStore store;
  store.defaultCalendarId = jsonText(*file, "defaultCalendarId");
  for (const Json& j : arrayAt(*file, "calendars"))
    if (j.is_object()) store.calendars.push_back(calendarOf(j));
  for (const Json& j : arrayAt(*file, "events"))
    if (std::optional<PlatformEvent> e = eventOf(j)) store.events.push_back(std::move(*e));
  return store;
}

namespace {

// The store as last read or written, with the file's text, in which a new
// event is added rather than the whole store encoded anew.
struct KeptStore {
  FileVersion version;
  std::string text;  // "{}" when the file is missing
  std::optional<JsonArrayEnd> events;  // the end of the events in `text`
  CalendarStore store;
};

}  // namespace

// Only the reader thread uses it (see calendarRead).
static std::optional<KeptStore> kept;

const CalendarStore* calendarRead(std::string& error) {
  std::optional<FileVersion> known;
  if (kept) known = kept->version;
  std::string text;
  FileVersion version;
  switch (platformReadText(kCalendarFile, known, text, version, error)) {
    case FileRead::unchanged: return &kept->store;
    case FileRead::failed: kept.reset(); return nullptr;
    case FileRead::read: break;
  }
  if (!version.exists) text = "{}";
  std::optional<CalendarStore> store = storeOf(text, error);
  // The parse of a large store leaves much memory free in small pieces:
  // give it back rather than keep the peak for the life of the process.
  ::malloc_trim(0);
  if (!store) {
    kept.reset();
    return nullptr;
  }
  std::optional<JsonArrayEnd> events = jsonMemberArrayEnd(text, "events");
  // Room for the events added to the text, so that each one does not copy
  // the whole of a large store.
  text.reserve(text.size() + text.size() / 4);
  kept = KeptStore{version, std::move(text), events, std::move(*store)};
  return &kept->store;
}

void calendarEventsInWindow(const CalendarStore& store, double startMs, double endMs,
                            const EventOccurrences& each) {
  for (const PlatformEvent& e : store.events) {
    std::vector<Occurrence> occurrences = recurrenceOccurrences(e, startMs, endMs);
    if (!occurrences.empty()) each(e, occurrences);
  }
}

bool calendarTimeZoneExists(const std::string& name) {
  return zoneinfo::timeZoneNamed(name) != nullptr;
}

std::string calendarDefaultTimeZone() { return zoneinfo::timeZoneLocalName(); }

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

// The text that adds `event` to the kept store's text when put at offset
// `at`: the event goes at the end of the events, indented as in a store
// written whole; the rest of the text stays as it is.
static std::string eventInsertion(const KeptStore& store, const Json& event, size_t& at) {
  std::string item = event.dump(2);
  for (size_t i = item.find('\n'); i != std::string::npos; i = item.find('\n', i + 5))
    item.replace(i, 1, "\n    ");
  if (store.events) {
    at = store.events->insertAt;
    return store.events->empty ? "\n    " + item + "\n  " : ",\n    " + item;
  }
  // No events yet: a new member at the end of the object.
  const std::string& text = store.text;
  size_t close = text.find_last_of('}');
  size_t last = text.find_last_not_of(" \t\r\n", close - 1);
  at = last + 1;
  return std::string(text[last] == '{' ? "" : ",") + "\n  \"events\": [\n    " + item + "\n  ]";
}

bool calendarSaveEvent(PlatformEvent& event, std::string& error) {
  if (!kept) {
    error = "The calendar store has not been read.";
    return false;
  }
  const PlatformCalendar* calendar = nullptr;
  for (const PlatformCalendar& c : kept->store.calendars)
    if (c.id == event.calendarId) calendar = &c;
  if (!calendar) {
    error = "The event has no calendar.";
    return false;
  }
  if (!calendar->allowsContentModifications) {
    error = "The calendar \"" + calendar->title + "\" is read-only.";
    return false;
  }
  if (!calendarTimesInRange(event.startMs, event.endMs)) {
    error = "The event's times are outside the years 1 to 9999.";
    return false;
  }
  if (event.endMs < event.startMs) {
    error = "The event ends before it starts.";
    return false;
  }
  event.id = newEventId();
  Json stored = eventJson(event);
  size_t at = 0;
  std::string insertion;
  try {
    insertion = eventInsertion(*kept, stored, at);
  } catch (const Json::exception& e) {
    error = std::string("The event cannot be encoded (") + e.what() + ").";
    return false;
  }
  std::string_view whole = kept->text;
  FileVersion written;
  std::string writeError;
  if (!platformWriteFile(kCalendarFile, {whole.substr(0, at), insertion, whole.substr(at)}, &written,
                         writeError)) {
    error = "The calendar store cannot be written (" + writeError + ").";
    return false;
  }
  kept->text.insert(at, insertion);
  // The new event is now the last of the events.
  size_t end = kept->events ? at + insertion.size() : at + insertion.size() - 4;
  kept->events = JsonArrayEnd{end, false};
  kept->version = written;
  // As a later read of the file gives it.
  if (std::optional<PlatformEvent> listed = eventOf(stored)) kept->store.events.push_back(*listed);
  return true;
}

}  // namespace orvane::systemdata
