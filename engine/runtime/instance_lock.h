#pragma once
// One engine per database. A second engine on the same file would close the
// first one's running sync as interrupted and put its sends in progress back
// to pending, to go out twice; so the daemon holds an exclusive lock on a
// file beside the database for its whole life.

#include <string>

namespace orvane {

// Opens (creating it owner-only) and locks the database's lock file, its
// real path (symbolic links, "." and ".." resolved, so every spelling of one
// database meets the same lock) with ".lock" appended, without waiting. The
// open descriptor, which holds the lock until the process ends; -1 on
// failure, with held_elsewhere true when another process has the lock and
// err the system's reason otherwise.
int instance_lock_take(const std::string& db_path, bool& held_elsewhere, std::string& err);

}  // namespace orvane
