// The calendar read commands, the calendar sync request and the local
// visibility switch. Apart from sync_calendars, every answer comes from the
// store; recurring events are expanded over the asked window.

#include <algorithm>

#include "commands/account_lookup.h"
#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/search_query.h"
#include "dav/calendar_json.h"
#include "dav/recurrence.h"
#include "store/base/clock.h"

namespace orvane {

namespace {

// Counted from now when a listing names no end. 366 days rather than 365, so that the same date
// next year is inside the window even across a 29 February.
constexpr int64_t kDefaultListAhead = 31622400;  // 366 days

json list_calendars(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string account_id = in.text("account_id");
  // Arguments are all read first and the refusal asked once, before the store is touched. The
  // other commands here keep that order.
  if (auto refused = in.refusal(call.id)) return *refused;
  json calendars = json::array();
  for (const CalendarInfo& c : engine.store.list_calendars(account_id))
    calendars.push_back(calendar_json(c));
  // Counted before the reply is built: the initializer list is evaluated left to right, so by the
  // time "count" is reached the array has been moved away.
  size_t count = calendars.size();
  return Engine::ok(call.id, json{{"calendars", std::move(calendars)}, {"count", count}});
}

json sync_calendars(Engine& engine, const CommandCall& call) {
  // The account comes first, because the refusal of a bad window below carries its id.
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;
  // The window the sync reads, handed on as given.
  ArgReader in(call.args);
  // Both results are dropped on purpose. The reads only make a bound of the wrong type a refusal
  // here, since call.args itself goes on to the engine.
  in.integer<int64_t>("from_epoch", 0);
  in.integer<int64_t>("to_epoch", 0);
  if (auto refused = in.refusal(call.id, found.account.id)) return *refused;
  // The answer is a receipt for the accepted operation, not the events it may bring; those are
  // read later with the listing commands.
  Engine::AcceptResult accepted = engine.accept_calendar_op(found.account, call.args, "command");
  return Engine::ok(call.id, Engine::sync_accepted_receipt(accepted.op, accepted.merged, accepted.owed));
}

json list_calendar_events(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const int64_t from = in.integer<int64_t>("from_epoch", 0);
  // The default end is relative to now and not to from_epoch, while the default start is epoch 0.
  // A call without either bound thus lists from 1970 to 366 days ahead.
  const int64_t to = in.integer<int64_t>("to_epoch", now_epoch() + kDefaultListAhead);
  const bool include_hidden = in.flag("include_hidden", false);
  const std::string calendar_id = in.text("calendar_id");
  const std::string account_id = in.text("account_id");
  if (auto refused = in.refusal(call.id)) return *refused;

  std::vector<CalendarInfo> calendars;
  // A named calendar narrows the listing to one at most. An unknown id leaves the vector empty, so
  // the reply is an empty list with count 0 and not an error.
  if (!calendar_id.empty()) {
    // A calendar of another account than the one named is none of this
    // listing's, as an unknown id.
    CalendarInfo c;
    if (engine.store.get_calendar(calendar_id, c) &&
        (account_id.empty() || c.account_id == account_id)) {
      calendars.push_back(c);
    }
  } else {
    calendars = engine.store.list_calendars(account_id);
  }
  std::vector<CalInstance> instances;
  for (const CalendarInfo& c : calendars) {
    // This holds for a calendar named by calendar_id as well: a hidden one lists nothing unless
    // include_hidden is set.
    if (!c.visible && !include_hidden) continue;
    std::vector<CalInstance> some = expand_events(engine.store.list_cal_events(c.id), from, to);
    instances.insert(instances.end(), std::make_move_iterator(some.begin()),
                     std::make_move_iterator(some.end()));
  }
  // The instances stand calendar by calendar until here, so they are merged by start time. The
  // stable sort keeps calendar order among equal starts: two events at 09:00 from the first and
  // second calendar stay in that order on each call.
  std::stable_sort(instances.begin(), instances.end(), [](const CalInstance& a, const CalInstance& b) {
    return a.instance_start < b.instance_start;
  });
  // Each occurrence is written out as it is made: a calendar view's window
  // holds thousands, whose documents together would take many times the
  // reply's size.
  json events = json::array();
  for (CalInstance& i : instances) {
    events.push_back(json_raw(json_dump_safe(cal_instance_json(i))));
    i.event.reset();  // the event goes with its last occurrence written
  }
  size_t count = events.size();
  return Engine::ok(call.id, json{{"events", std::move(events)}, {"count", count}});
}

json get_calendar_event(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string event_id = in.required_text("event_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  CalEvent e;
  if (!engine.store.get_cal_event(event_id, e))
    return Engine::fail(call.id, "local", "calendar event not found", false, event_id);
  return Engine::ok(call.id, cal_event_json(e, true));
}

json search_calendar_events(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string query = in.required_text("query", "query is required");
  // Given the reader, so that an objection to the query can come out through the common refusal
  // below, before the store is searched.
  check_search_query(in, query);
  const std::string account_id = in.text("account_id");
  const bool include_hidden = in.flag("include_hidden", false);
  if (auto refused = in.refusal(call.id)) return *refused;
  json events = json::array();
  // Hits are stored events and are not expanded, so a weekly series counts by its stored records
  // and not by its occurrences.
  for (const CalEvent& e : engine.store.search_cal_events(account_id, query, include_hidden))
    events.push_back(cal_event_json(e, false));
  size_t count = events.size();
  return Engine::ok(call.id, json{{"events", std::move(events)}, {"count", count}});
}

json set_calendar_visibility(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string calendar_id = in.required_text("calendar_id");
  const bool visible = in.flag("visible", true);
  if (auto refused = in.refusal(call.id)) return *refused;
  CalendarInfo c;
  // The record is read first for two reasons: an unknown id is refused, and the announcement below
  // needs the calendar's account.
  if (!engine.store.get_calendar(calendar_id, c))
    return Engine::fail(call.id, "local", "calendar not found", false, calendar_id);
  if (!engine.store.set_calendar_visible(c.id, visible))
    return Engine::fail(call.id, "local", "cannot store calendar visibility", true, c.id);
  // Announced only once the store has taken the change, so listeners that read the calendar again
  // find the new value. No queue item is made, as visibility stays local.
  engine.emit("calendar_changed",
              json{{"account_id", c.account_id}, {"calendar_id", c.id}, {"source", "visibility"}});
  return Engine::ok(call.id, json{{"calendar_id", c.id}, {"visible", visible}});
}

}  // namespace

std::span<const Command> calendar_commands() {
  // Static, because the returned span only points at the table and must stay valid after the
  // return.
  static const Command commands[] = {
      {"list_calendars", list_calendars},
      {"sync_calendars", sync_calendars},
      {"list_calendar_events", list_calendar_events},
      {"get_calendar_event", get_calendar_event},
      {"search_calendar_events", search_calendar_events},
      {"set_calendar_visibility", set_calendar_visibility},
  };
  return commands;
}

}  // namespace orvane
