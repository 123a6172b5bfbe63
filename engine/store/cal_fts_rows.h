#pragma once
// The full-text rows of calendar events in cal_fts: one per event id,
// holding its title, description, location and participants segmented for
// CJK search. No lock of their own: for Store methods, which hold the store
// lock.

#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/records/calendar.h"

namespace orvane {

// Deletes the full-text rows of the listed events, found through
// idx_cal_fts_event (event_id is not indexed by FTS5). True when every
// delete ran.
bool cal_fts_delete(sqlite3* db, const std::vector<std::string>& ids);

// Inserts the full-text row of event e under id.
bool cal_fts_insert(sqlite3* db, const std::string& id, const CalEvent& e);

}  // namespace orvane
