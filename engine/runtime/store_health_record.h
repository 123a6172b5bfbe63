#pragma once
// The integrity verdict of a database, kept beside it (its path with
// ".health" appended) by an engine that stops cleanly, together with what
// the file looked like then. The next start may serve that verdict until
// its own check of the file has ended, but only when nobody changed the
// file in between: a check of a large database reads all of it, and status
// must not go without a verdict, nor claim one nobody found, meanwhile.

#include <optional>
#include <string>

namespace orvane {

// Records the verdict for the database at db_path as the file is now. The
// database must be closed and its WAL folded in: with writes waiting in a
// WAL, nothing is recorded (and an older record is removed).
void health_record_save(const std::string& db_path, bool healthy);

// The recorded verdict when the database is still exactly the file it was
// recorded for, with no WAL beside it; none otherwise. The record is
// removed either way: it speaks for one start only, as an engine that dies
// while running leaves none.
std::optional<bool> health_record_take(const std::string& db_path);

}  // namespace orvane
