/*
 * Turns the text of the calendar store, or of one event's object, into records in a single pass,
 * without building a JSON tree. The parser calls the Reader for each key, value, opening and
 * closing, and a stack of frames tells which record and member a value belongs to. A record fills
 * in scratch fields while its object is open and moves to the result when it closes. Inside a
 * record a value of the wrong type counts as missing; bad syntax, too deep nesting, a root that is
 * no object or a store entry that should be a list and is not refuses the whole text.
 */
#include "systemdata/platform_calendar_reader.h"

#include "systemdata/json_reading.h"
#include "systemdata/platform_files.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

namespace orvane::systemdata {

namespace {

// Keeps step arithmetic (step × interval × 12 months) far from overflow.
constexpr long long kMaxInterval = 1000000000;

// What a value being read belongs to.
enum class Place {
  root,          // the text itself
  store,         // the file's object
  calendarList,  // its "calendars"
  eventList,     // its "events"
  calendar,      // an element of "calendars"
  event,         // an element of "events", or the object read by calendarEventOf
  color,         // a calendar's "color"
  attendees,     // an event's "attendees"
  alarms,        // an event's "alarms"
  recurrence,    // an event's "recurrence"
  // Whatever opens inside a skipped container is skipped too, so a "title" deep in unknown data is
  // never taken for a record's title.
  skipped,       // anything no record keeps
};

// The members the records keep; `other` for every other name.
enum class Member {
  other, defaultCalendarId, calendars, events,
  id, title, sourceTitle, sourceType, allowsContentModifications, color,
  calendarId, startMs, endMs, allDay, timezone, location, notes, status, attendees, alarms, recurrence,
  frequency, interval, recurrenceEndMs, occurrenceCount,
};

// One open container. The bottom frame, the root, is never popped, so there is always a last frame
// to look at. In arrays `member` stays `other`.
struct Frame {
  Place place;
  Member member = Member::other;  // the member whose value comes next, in objects
};

// The handler of the JSON library's event parser: each value arrives as it
// is read and goes to the record it belongs to, or nowhere.
class Reader {
 public:
  // `wholeStore`: the text is the file (else one event's object).
  explicit Reader(bool wholeStore) : wholeStore_(wholeStore) { frames_.push_back({Place::root}); }

  CalendarStore store;
  // Set only when the text is a single event's object; stays empty when that event's times are
  // missing or out of range.
  std::optional<PlatformEvent> lastEvent;  // the last complete event read
  bool tooDeep = false;
  bool notObject = false;
  // False for a store without the entry, which reads as an empty list. forget() sets the flag at
  // the key and placeOfNew() clears it when an array opens, so it stays set only when another kind
  // of value follows.
  bool calendarsNotList = false, eventsNotList = false;

  bool null() {
    notNumber();
    return true;
  }
  bool boolean(bool value) {
    notNumber();
    Frame& f = frames_.back();
    if (f.place == Place::calendar && f.member == Member::allowsContentModifications)
      calendar_.allowsContentModifications = value;
    else if (f.place == Place::event && f.member == Member::allDay)
      event_.allDay = value;
    return true;
  }
  // Numbers all pass as doubles, exact for integers up to 2^53 (about 9.0e15); the latest time the
  // store accepts, about 2.5e14, lies well within that.
  bool number_integer(int64_t value) { return number(static_cast<double>(value)); }
  bool number_unsigned(uint64_t value) { return number(static_cast<double>(value)); }
  bool number_float(double value, const std::string&) { return number(value); }
  bool string(std::string& value) {
    notNumber();
    Frame& f = frames_.back();
    switch (f.place) {
      case Place::store:
        if (f.member == Member::defaultCalendarId) store.defaultCalendarId = value;
        break;
      case Place::calendar:
        if (std::string* field = calendarText(f.member)) *field = value;
        break;
      case Place::event:
        if (std::string* field = eventText(f.member)) *field = value;
        break;
      // An element that is no string adds nothing, and the rest of the list is still read.
      case Place::attendees: event_.attendeeUrls.push_back(value); break;
      default: break;
    }
    return true;
  }
  // The parser's interface asks for this method; JSON text has no binary values.
  bool binary(Json::binary_t&) { return true; }

  bool key(std::string& name) {
    Frame& f = frames_.back();
    f.member = memberNamed(f.place, name);
    // Clearing happens at the key, before the value is known: with "title": "A" and then "title":
    // 5 the title ends empty, not "A".
    forget(f.place, f.member);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  // A value that is no number, where one of the records' numbers may be.
  void notNumber() {
    Place place = frames_.back().place;
    // A plain value in the root frame is the whole text, such as null or "x".
    if (place == Place::root) notObject = true;
    if (place == Place::color) {
      colorValid_ = false;
      ++colorCount_;
    }
  }

  bool number(double value) {
    Frame& f = frames_.back();
    switch (f.place) {
      case Place::root: notObject = true; break;
      case Place::calendar:
        if (f.member == Member::sourceType)
          calendar_.sourceType = static_cast<int>(jsonIntegerOf(value, INT_MIN, INT_MAX).value_or(0));
        break;
      case Place::event:
        // The times wait outside the event until it closes, since the members come in any order
        // and the range check needs both.
        if (f.member == Member::startMs) start_ = value;
        else if (f.member == Member::endMs) end_ = value;
        else if (f.member == Member::status)
          event_.status = static_cast<int>(jsonIntegerOf(value, INT_MIN, INT_MAX).value_or(0));
        break;
      case Place::alarms: event_.alarmOffsets.push_back(value); break;
      case Place::color:
        // Elements past the third are counted but not stored: [0.1, 0.2, 0.3, 0.4] ends with a
        // count of 4, which close() turns down.
        if (colorCount_ < 3) color_[colorCount_] = value;
        colorValid_ = colorValid_ && value >= 0 && value <= 1;
        ++colorCount_;
        break;
      case Place::recurrence: ruleNumber(f.member, value); break;
      default: break;
    }
    return true;
  }

  // An interval is cut to a whole number and held within its limits: 2.9 gives 2, 0 and -3 give 1,
  // and 5e12 gives 1000000000.
  void ruleNumber(Member member, double value) {
    // The rule exists here: open() made it when the recurrence object opened, and only a
    // "recurrence" key of the event itself, which cannot come before that object closes, resets
    // it.
    RecurrenceRule& rule = *event_.rule;
    if (member == Member::frequency)
      rule.frequency = static_cast<int>(jsonIntegerOf(value, 0, 3).value_or(0));
    else if (member == Member::interval)
      rule.interval = static_cast<long long>(std::clamp(std::trunc(value), 1.0, double(kMaxInterval)));
    else if (member == Member::recurrenceEndMs)
      rule.endMs = value;
    else if (member == Member::occurrenceCount)
      rule.occurrenceCount = jsonIntegerOf(value, 0, LLONG_MAX / 2);
  }

  // The field that holds a member's text, or null for a member that is not text. string() fills
  // and forget() clears through the same function, so a text member added here gets both.
  std::string* calendarText(Member member) {
    switch (member) {
      case Member::id: return &calendar_.id;
      case Member::title: return &calendar_.title;
      case Member::sourceTitle: return &calendar_.sourceTitle;
      default: return nullptr;
    }
  }
  std::string* eventText(Member member) {
    switch (member) {
      case Member::id: return &event_.id;
      case Member::calendarId: return &event_.calendarId;
      case Member::title: return &event_.title;
      case Member::timezone: return &event_.timezone;
      case Member::location: return &event_.location;
      case Member::notes: return &event_.notes;
      default: return nullptr;
    }
  }

  // The place decides what a name means: "endMs" is the event's own end in an event, but the
  // rule's `endMs` in a recurrence. Names must match exactly, case included.
  static Member memberNamed(Place place, std::string_view name) {
    struct Name {
      const char* text;
      Member member;
    };
    static const Name store[] = {{"defaultCalendarId", Member::defaultCalendarId},
                                 {"calendars", Member::calendars},
                                 {"events", Member::events}};
    static const Name calendar[] = {{"id", Member::id},
                                    {"title", Member::title},
                                    {"color", Member::color},
                                    {"sourceTitle", Member::sourceTitle},
                                    {"sourceType", Member::sourceType},
                                    {"allowsContentModifications", Member::allowsContentModifications}};
    static const Name event[] = {{"id", Member::id},           {"calendarId", Member::calendarId},
                                 {"title", Member::title},     {"startMs", Member::startMs},
                                 {"endMs", Member::endMs},     {"allDay", Member::allDay},
                                 {"timezone", Member::timezone}, {"location", Member::location},
                                 {"notes", Member::notes},     {"status", Member::status},
                                 {"attendees", Member::attendees}, {"alarms", Member::alarms},
                                 {"recurrence", Member::recurrence}};
    static const Name recurrence[] = {{"frequency", Member::frequency},
                                      {"interval", Member::interval},
                                      {"endMs", Member::recurrenceEndMs},
                                      {"occurrenceCount", Member::occurrenceCount}};
    auto find = [&](const auto& names) {
      for (const Name& n : names)
        if (name == n.text) return n.member;
      return Member::other;
    };
    switch (place) {
      case Place::store: return find(store);
      case Place::calendar: return find(calendar);
      case Place::event: return find(event);
      case Place::recurrence: return find(recurrence);
      default: return Member::other;
    }
  }

  // A member named again: what an earlier value of it gave is gone, as the
  // last of a name counts.
  void forget(Place place, Member member) {
    if (place == Place::store) {
      if (member == Member::defaultCalendarId) store.defaultCalendarId.clear();
      // The entry counts as no list until an array opens for it, so a good list followed by
      // "calendars": null is refused.
      if (member == Member::calendars) store.calendars.clear(), calendarsNotList = true;
      if (member == Member::events) store.events.clear(), eventsNotList = true;
    } else if (place == Place::calendar) {
      if (std::string* field = calendarText(member)) field->clear();
      if (member == Member::sourceType) calendar_.sourceType = 0;
      if (member == Member::allowsContentModifications) calendar_.allowsContentModifications = true;
      if (member == Member::color) calendar_.srgb.reset();
    } else if (place == Place::event) {
      if (std::string* field = eventText(member)) field->clear();
      if (member == Member::startMs) start_.reset();
      if (member == Member::endMs) end_.reset();
      if (member == Member::allDay) event_.allDay = false;
      if (member == Member::status) event_.status = 0;
      if (member == Member::attendees) event_.attendeeUrls.clear();
      if (member == Member::alarms) event_.alarmOffsets.clear();
      // A later "recurrence": null opens no object that would replace the earlier rule, so the
      // rule has to go here.
      if (member == Member::recurrence) event_.rule.reset();
    } else if (place == Place::recurrence) {
      RecurrenceRule& rule = *event_.rule;
      if (member == Member::frequency) rule.frequency = 0;
      if (member == Member::interval) rule.interval = 1;
      if (member == Member::recurrenceEndMs) rule.endMs.reset();
      if (member == Member::occurrenceCount) rule.occurrenceCount.reset();
    }
  }

  // The place of a container opening in the current frame.
  Place placeOfNew(bool object) {
    const Frame& f = frames_.back();
    switch (f.place) {
      case Place::root:
        if (object) return wholeStore_ ? Place::store : Place::event;
        notObject = true;
        return Place::skipped;
      case Place::store:
        // An object given for "calendars" or "events" ends here with the flag from forget() still
        // set, which makes calendarStoreOf refuse the store.
        if (object || (f.member != Member::calendars && f.member != Member::events)) return Place::skipped;
        (f.member == Member::calendars ? calendarsNotList : eventsNotList) = false;
        return f.member == Member::calendars ? Place::calendarList : Place::eventList;
      case Place::calendarList: return object ? Place::calendar : Place::skipped;
      case Place::eventList: return object ? Place::event : Place::skipped;
      case Place::calendar: return !object && f.member == Member::color ? Place::color : Place::skipped;
      // A nested container is an element as well, so [[0.1], 0.2, 0.3] gives no colour.
      case Place::color: colorValid_ = false; ++colorCount_; return Place::skipped;
      case Place::event:
        if (!object && f.member == Member::attendees) return Place::attendees;
        if (!object && f.member == Member::alarms) return Place::alarms;
        if (object && f.member == Member::recurrence) return Place::recurrence;
        return Place::skipped;
      default: return Place::skipped;
    }
  }

  // With kMaxJsonDepth containers open the stack holds one frame more, so that many are accepted
  // and the next one ends the parse. Skipped containers count too.
  bool open(bool object) {
    // The root frame holds no container.
    if (frames_.size() > static_cast<size_t>(kMaxJsonDepth)) {
      tooDeep = true;
      return false;
    }
    Place place = placeOfNew(object);
    // One scratch calendar and one scratch event are enough, as neither can open inside another.
    // Each starts from its defaults, because the one before may have been moved away or dropped
    // with its fields still set.
    switch (place) {
      case Place::calendar: calendar_ = PlatformCalendar(); break;
      case Place::event:
        event_ = PlatformEvent();
        start_.reset();
        end_.reset();
        break;
      case Place::color:
        colorCount_ = 0;
        colorValid_ = true;
        break;
      case Place::recurrence: event_.rule.emplace(); break;
      default: break;
    }
    // Skipped containers get a frame too, so that each close() pops the frame of its own
    // container.
    frames_.push_back({place});
    return true;
  }

  bool close() {
    Place place = frames_.back().place;
    frames_.pop_back();
    switch (place) {
      case Place::calendar: store.calendars.push_back(std::move(calendar_)); break;
      case Place::color:
        // Three counted elements, all valid, mean that every component was written by this list
        // and none is left from an earlier colour.
        if (colorValid_ && colorCount_ == 3) calendar_.srgb = color_;
        break;
      case Place::event:
        // An event that fails this is dropped alone; the rest of the store still reads. The
        // optionals tell a missing time from 0, which is a valid time in 1970.
        if (start_ && end_ && calendarTimesInRange(*start_, *end_)) {
          event_.startMs = *start_;
          event_.endMs = *end_;
          if (wholeStore_) store.events.push_back(std::move(event_));
          else lastEvent = std::move(event_);
        }
        break;
      default: break;
    }
    return true;
  }

  bool wholeStore_;
  std::vector<Frame> frames_;
  PlatformCalendar calendar_;  // the calendar being read
  PlatformEvent event_;        // the event being read, without its times
  std::optional<double> start_, end_;
  std::array<double, 3> color_{};
  int colorCount_ = 0;
  bool colorValid_ = true;
};

}  // namespace

// Too deep nesting also makes the parse return false, so its flag is tested before the syntax
// result, or it would be reported as "not JSON". On failure the partly read store is discarded.
// The text "{}", which calendarRead puts in place of a missing file, gives an empty store and no
// error.
std::optional<CalendarStore> calendarStoreOf(std::string_view text, std::string& error) {
  Reader reader(true);
  bool parsed = Json::sax_parse(text, &reader);
  if (reader.tooDeep)
    error = platformFileError(kCalendarFile, "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
  else if (!parsed) error = platformFileError(kCalendarFile, "not JSON");
  else if (reader.notObject) error = platformFileError(kCalendarFile, "not a JSON object");
  else if (reader.calendarsNotList) error = "the \"calendars\" entry of the calendar store is not a list";
  else if (reader.eventsNotList) error = "the \"events\" entry of the calendar store is not a list";
  else return std::move(reader.store);
  return std::nullopt;
}

// Reads one event by the same rules as the whole store, so calendarSaveEvent can keep in memory
// what a later read of the file gives. The result is empty for bad syntax, too deep nesting, a
// root that is no object, or an event that close() dropped for its times.
std::optional<PlatformEvent> calendarEventOf(std::string_view text) {
  Reader reader(false);
  if (!Json::sax_parse(text, &reader) || reader.notObject) return std::nullopt;
  return std::move(reader.lastEvent);
}

}  // namespace orvane::systemdata
