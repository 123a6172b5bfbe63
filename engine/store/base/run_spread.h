#pragma once
// Independent pieces of work spread over a few threads.

#include <cstddef>
#include <functional>

namespace orvane {

// Calls fn(i) once for every i below n, on up to max_threads threads, the
// calling thread among them; each thread takes the next index as it is
// done with one. When the system cannot start a thread the ones running do
// its share. Returns once every call has returned; fn must not throw.
void run_spread(size_t n, size_t max_threads, const std::function<void(size_t)>& fn);

}  // namespace orvane
