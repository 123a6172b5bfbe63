#pragma once
// Bringing an account's calendars and events in the store up to date with
// its CalDAV server, server to store only. Each calendar is synchronised
// from its stored sync token (sync-collection); a server without usable
// tokens is read over a time window instead (calendar-query). Either
// lists the members with their tags only; the changed ones are fetched by
// multiget (dav_members.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "store/records/account.h"
#include "store/records/calendar.h"
#include "store/store.h"

namespace orvane {

struct CalSyncOutcome {
  bool ok = false;  // also true with no_caldav
  bool no_caldav = false;
  std::string error;  // empty when cancelled; each failed calendar's text, joined by "; "
  std::string category = "network";  // the first failure's: "network", "auth" or "server" when the
                                     // server refused (see dav_refusal), "local" for the store
  int32_t calendar_count = 0;
  int32_t fetched = 0;  // events written, masters and overrides one by one
  int32_t deleted = 0;  // resources removed locally
  bool used_token_fallback = false;
  bool cancelled = false;
  std::vector<std::string> changed_calendars;  // ids, in processing order
};

// Rediscovers the calendars, drops the ones gone from the server and
// synchronises the others in discovery order. A calendar that fails keeps
// its token and ctag and does not stop the others; the run then fails with
// its text. The cancel predicate (may be empty) is asked between
// calendars; work already stored stays. A resource that queue items still
// have to write to the server keeps the changes they carry, whatever the
// server reports of it: a copy changed there is shown with those changes on
// top, a deletion there leaves them as they are (the write-back settles
// it), and the server's copy is kept beside those items, for a drop of
// them to bring back.
CalSyncOutcome caldav_sync_account(Store& store, const Account& account, const std::string& secret,
                                   int64_t window_start, int64_t window_end,
                                   const std::function<bool()>& cancel);

// Replaces the resource's local events with events (given the calendar and
// account); an event with the same UID and recurrence id keeps its local
// id, any other gets a new one. False when the store refused the write (the
// old events then stay).
bool replace_resource_events(Store& store, const std::string& calendar_id, const std::string& account_id,
                             const std::string& href, std::vector<CalEvent> events);

// Takes the version of the resource a write left on the server, or the
// server's copy that won a conflict with it (its events, read from its
// text, and its tag), as the local copy, so that the tag stands for a text
// the store holds and what the server's copy says shows here. Local
// changes made since the write was built from written_from (the local
// events as read then) stay: each field either side changed takes that
// side's value, this side's where both did.
// False when the store refused the write (nothing changed then).
bool take_written_version(Store& store, const std::string& calendar_id, const std::string& account_id,
                          const std::string& href, const std::string& etag, const std::vector<CalEvent>& written,
                          const std::vector<CalEvent>& written_from);

// Replaces the resource's local events with those of its iCalendar text;
// an event with the same UID and recurrence id keeps its local id. Events
// that queue items still have to write to the server show that text with
// the changes those items carry on top (each field either side changed
// since the version they are shown on, the server's copy the last sync
// read or else the one the first item was made on, takes that side's
// value, the changes' where both did), and the items keep the server's
// copy beside them.
// False when the store refused the write (the old events then stay).
bool apply_resource_to_store(Store& store, const CalendarInfo& cal, const std::string& href,
                             const std::string& etag, const std::string& ics, int32_t& fetched);

}  // namespace orvane
