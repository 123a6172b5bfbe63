#pragma once
// What the engine holds for its clients at once: the lines being read and
// the replies being written. Each connection's line and each reply hold
// kConnectionOwnBytes on their own; whatever they hold beyond that is drawn
// from one bound shared by every connection (kHeldBytesLimit), so that many
// clients sending long lines together cannot make the engine hold more than
// that for them.

#include <cstddef>
#include <string>
#include <string_view>

namespace orvane {

// Bytes drawn from the shared bound, given back when destroyed.
class HeldShare {
 public:
  HeldShare() = default;
  ~HeldShare() { resize_anyway(0); }
  HeldShare(const HeldShare&) = delete;
  HeldShare& operator=(const HeldShare&) = delete;

  // Holds `bytes` instead of what was held so far, drawing what they pass
  // kConnectionOwnBytes from the bound; false, holding what it held, when
  // the bound has not that much left.
  bool resize(size_t bytes);
  // The same whatever the bound has left: for a reply, which is made
  // already and is never refused.
  void resize_anyway(size_t bytes);

 private:
  size_t drawn_ = 0;
};

// What the shared bound has given out and not yet got back.
size_t held_bytes_drawn();

// Gives back to the system the memory this thread has let go of since it
// last did, when a share of it had been drawn from the bound (a long line,
// what one became once read, a long reply): the C library keeps freed
// memory for the process otherwise, and the long lines of a crowd would
// stay the engine's for good. Called when a connection ends: while it
// lasts, its next long line or reply takes the same pages again instead of
// having the system fault in fresh ones (a 7 MB listing took three times
// as long so), and the queue worker gives back what an idle engine holds.
void give_back_held_memory();

// The bytes a connection has received and not yet consumed. Its memory is
// held as a share of the bound, grown a half at a time, an eighth once
// long, and given back once a long line is consumed.
class RequestBuffer {
 public:
  // Appends the bytes; false, appending nothing, when the room for them
  // would pass the bound.
  bool append(const char* bytes, size_t n);
  // Drops the first n bytes: the lines consumed.
  void consume(size_t n);

  std::string_view view() const { return bytes_; }
  size_t size() const { return bytes_.size(); }
  // The memory the bytes are held in.
  size_t room() const { return bytes_.capacity(); }

 private:
  std::string bytes_;
  HeldShare share_;  // of bytes_.capacity()
};

}  // namespace orvane
