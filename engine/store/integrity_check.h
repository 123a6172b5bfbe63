#pragma once
// The database's integrity check on a read-only connection of its own. In
// WAL mode that connection reads a snapshot while the engine's connection
// goes on reading and writing, so checking a large file holds nobody up.

#include <functional>
#include <optional>
#include <string>

namespace orvane {

// True when PRAGMA integrity_check on the database at path answers exactly
// "ok"; false for any other answer or a database that cannot be opened;
// nothing when cancel (asked every few thousand steps, may be empty)
// stopped the check first.
std::optional<bool> integrity_check_readonly(const std::string& path, const std::function<bool()>& cancel);

}  // namespace orvane
