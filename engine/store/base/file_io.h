#pragma once
// POSIX file helpers for everything that writes private files to disk (the
// vault, its key file, the keychain file, attachments): whole writes that
// survive interrupted calls, owner-only directories, and flushing a
// directory entry after a rename.

#include <string>

namespace orvane {

// Writes all of bytes to fd, retrying writes cut short or interrupted by a
// signal. False on the first write that fails or writes nothing.
bool write_all(int fd, const std::string& bytes);

// Creates dir and its missing ancestors, each new one readable by the user
// alone. Directories already there keep their modes; another process
// creating the same directory at once is no failure. False when dir (or an
// ancestor) exists as something other than a directory or cannot be made.
bool make_private_dirs(const std::string& dir);

// The directory part of path: "" when it has no slash, "/" for a file at
// the root.
std::string parent_dir(const std::string& path);

// Flushes the directory entry of a file just renamed or created, so the
// change survives a crash. Best effort: a directory that cannot be opened
// is skipped.
void sync_parent_dir(const std::string& path);

// Takes an exclusive lock (flock) on the whole open file fd, waiting for it
// and retrying when a signal interrupts the wait. False, with errno set,
// when it cannot be taken.
bool lock_exclusive(int fd);

// Removes the temporary files that writers of path left when they were
// killed mid-write: path + ".tmp", and path + ".tmp-" + any process id.
// Only for a caller holding the lock every writer of path takes while its
// temporary file exists: then none of them is being written. Best effort.
void remove_temp_leftovers(const std::string& path);

}  // namespace orvane
