#pragma once
// A file layer over SQLite's default one that gathers the writes of a
// connection's write-ahead log into large ones. SQLite writes each page of
// a commit to the log in two calls (a 24-byte frame header, then the
// page), so a commit of a few megabytes costs thousands of system calls;
// gathered, it costs a few.
//
// Nothing is kept back past a point where anything relies on the log's
// contents: the write that completes a commit (before SQLite publishes it
// to other connections), a sync, a read, a size asked or changed, and a
// close. So what other connections and a crash see is what SQLite alone
// would leave; only the writes of a transaction still open are gathered.

namespace orvane {

// The layer's name for sqlite3_open_v2, registered on first use (not as
// the default); null when SQLite could not register it.
const char* wal_write_buffer_vfs();

}  // namespace orvane
