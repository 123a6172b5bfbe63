#pragma once
// Read-only connections to the store's database file for the reads that
// may run long (searches). Each such read runs on a connection of its own,
// inside one read transaction, so it sees one committed state of the store
// and holds neither the store lock, which every other request needs, nor
// any other search; in WAL mode it reads while the store writes. Idle
// connections are kept, page caches warm, for the next read, until they
// have been idle a while.

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace orvane {

class ReadConnections {
 public:
  ReadConnections() = default;
  ~ReadConnections() { close(); }
  ReadConnections(const ReadConnections&) = delete;
  ReadConnections& operator=(const ReadConnections&) = delete;

  // The database file to read; empty (an in-memory database, which no
  // second connection can see) leaves every lease without a connection.
  // Set before the first take().
  void set_file(std::string path) { path_ = std::move(path); }

  // One connection inside its read transaction, used by one caller alone,
  // ended and handed back when the lease goes.
  class Lease {
   public:
    ~Lease();
    Lease(Lease&& other) noexcept : owner_(other.owner_), db_(other.db_) { other.db_ = nullptr; }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease& operator=(Lease&&) = delete;

    // Null when no connection could be had.
    sqlite3* db() const { return db_; }

   private:
    friend class ReadConnections;
    Lease(ReadConnections& owner, sqlite3* db) : owner_(owner), db_(db) {}
    ReadConnections& owner_;
    sqlite3* db_;
  };

  // An idle connection, or a new one; none when the database has no file or
  // it cannot be opened or read.
  Lease take();
  // A lease without a connection, for a read that must use another.
  Lease none() { return Lease(*this, nullptr); }

  // Closes the idle connections; none may be leased.
  void close();
  // Closes the connections idle for longer than `idle`, with their page
  // caches; true when it closed any.
  bool close_idle_for(std::chrono::steady_clock::duration idle);

 private:
  struct Idle {
    sqlite3* db;
    std::chrono::steady_clock::time_point since;
  };
  sqlite3* open_connection();
  void give_back(sqlite3* db);

  std::string path_;
  std::mutex mu_;
  std::vector<Idle> idle_;  // guarded by mu_; the last given back last
};

}  // namespace orvane
