#pragma once
// Finding an account's calendars: the calendar home (through the
// well-known URL, the current user's principal and its calendar-home-set)
// and the calendar collections listed in it. Run afresh before every sync.

#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "store/records/calendar.h"

namespace orvane {

// Clears out and no_caldav first. True with calendars in out: found. True
// with no_caldav: the account offers no calendars, which is not an error.
// False: discovery failed, error says why and category whose fault it is:
// "auth" when the server refused the credentials, "server" when it refused
// the account access or sent discovery to another server, "network" for
// the rest.
bool caldav_discover(const CalDav& dav, std::vector<CalendarInfo>& out, bool& no_caldav, std::string& error,
                     std::string& category);

// One listed collection (a response block, or a whole Depth 0 body) as a
// calendar record; fallback_path stands in for a missing href.
CalendarInfo parse_collection_block(const std::string& block, const std::string& fallback_path);

}  // namespace orvane
