#pragma once
// SQLite's page caches take a block of a little over a page for every
// page they hold, and a store's first large write, a first sync, grows
// the writer's cache by tens of megabytes. From the C library, every page
// of that new memory is faulted in by its first touch, one at a time; on a
// virtual machine where a fault costs about 15 µs, those faults were a
// fifth of the time a first sync spent storing. Blocks of that size come
// instead from chunks of address space whose pages are brought in 2 MiB at
// a time, in one call each.
//
// The blocks are never given back to the system: a cache that shrinks
// leaves them for the next one that grows, as the C library mostly does
// with freed memory anyway. Everything else SQLite allocates still comes
// from the C library.

namespace orvane {

// Sets SQLite's allocator up so; false when SQLite was already in use,
// which leaves its own allocator in place. Process-wide, and only possible
// before SQLite's first use.
bool take_page_cache_memory_in_chunks();

}  // namespace orvane
