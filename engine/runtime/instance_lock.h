#pragma once
// One engine per database. A second engine on the same file would close the
// first one's running sync as interrupted and put its sends in progress back
// to pending, to go out twice; so the daemon holds an exclusive lock on the
// database file itself for its whole life. The lock belongs to the file, not
// to a name: a symbolic link, another spelling of the path or a hard link
// all meet it.

#include <string>

namespace orvane {

// Opens the database file (creating it, empty and owner-only, when missing)
// and takes an exclusive flock on it without waiting. SQLite's own locks
// are of another kind (fcntl) and never meet this one. The open descriptor,
// which holds the lock until the process ends, and must stay open as long
// as the store is; -1 on failure, with held_elsewhere true when another
// process has the lock and err the system's reason otherwise.
int instance_lock_take(const std::string& db_path, bool& held_elsewhere, std::string& err);

}  // namespace orvane
