#include "systemdata/platform_calendar.h"

#include "systemdata/platform_calendar_reader.h"
#include "systemdata/platform_files.h"
#include "systemdata/platform_recurrence.h"
#include "zoneinfo/zone_database.h"

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace orvane::systemdata {

bool calendarTimesInRange(double startMs, double endMs) {
  return startMs >= kCalendarEarliestMs && startMs < kCalendarLatestMs &&
         endMs >= kCalendarEarliestMs && endMs <= kCalendarLatestMs;
}

std::optional<PlatformCalendar> calendarDefaultIn(const CalendarStore& store) {
  if (store.defaultCalendarId.empty()) return std::nullopt;
  for (const PlatformCalendar& c : store.calendars)
    if (c.id == store.defaultCalendarId) return c;
  return std::nullopt;
}

namespace {

// The store as last read or written, with the file's text, in which a new
// event is added rather than the whole store encoded anew.
struct KeptStore {
  FileVersion version;
  std::string text;  // "{}" when the file is missing
  CalendarStore store;
  // The end of the events in `text`, found when the first event is added:
  // listings need it not.
  bool eventsFound = false;
  std::optional<JsonArrayEnd> events;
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
  kept.reset();
  if (!version.exists) text = "{}";
  std::optional<CalendarStore> store = calendarStoreOf(text, error);
  // The store read before leaves much memory free in small pieces: give it
  // back rather than keep the peak for the life of the process.
  ::malloc_trim(0);
  if (!store) return nullptr;
  // Room for the events added to the text, so that each one does not copy
  // the whole of a large store.
  text.reserve(text.size() + text.size() / 4);
  kept = KeptStore{version, std::move(text), std::move(*store), false, std::nullopt};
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

std::string calendarDefaultTimeZone() { return zoneinfo::timeZoneLocal().name; }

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

// An event's text as the store holds it: indented as in a store written
// whole, as an element of its events.
static std::string eventText(const PlatformEvent& event) {
  std::string item = eventJson(event).dump(2);
  for (size_t i = item.find('\n'); i != std::string::npos; i = item.find('\n', i + 5))
    item.replace(i, 1, "\n    ");
  return item;
}

// The text that adds the event `item` to the kept store's text when put at
// offset `at`: the event goes at the end of the events; the rest of the text
// stays as it is.
static std::string eventInsertion(const KeptStore& store, const std::string& item, size_t& at) {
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
  std::string item;
  try {
    item = eventText(event);
  } catch (const Json::exception& e) {
    error = std::string("The event cannot be encoded (") + e.what() + ").";
    return false;
  }
  if (!kept->eventsFound) {
    kept->events = jsonMemberArrayEnd(kept->text, "events");
    kept->eventsFound = true;
  }
  size_t at = 0;
  std::string insertion = eventInsertion(*kept, item, at);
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
  if (std::optional<PlatformEvent> listed = calendarEventOf(item))
    kept->store.events.push_back(std::move(*listed));
  return true;
}

}  // namespace orvane::systemdata
