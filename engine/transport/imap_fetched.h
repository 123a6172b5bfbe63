#pragma once
// What one FETCH response says about a message, read out of libetpan's
// attribute lists once, for the flag comparison and for storing messages.

#include <libetpan/libetpan.h>

#include <cstddef>
#include <cstdint>

namespace orvane {

// The five system flags the store mirrors; other flags are ignored.
struct ServerFlags {
  bool seen = false;
  bool flagged = false;
  bool answered = false;
  bool deleted = false;
  bool draft = false;
  bool operator==(const ServerFlags&) const = default;
};

struct ImapFetched {
  uint32_t uid = 0;  // 0 when the response carried none
  ServerFlags flags;
  bool has_size = false;
  uint32_t size = 0;  // RFC822.SIZE
  // BODY[] as the response holds it (owned by the response); has_body
  // tells a missing section from an empty one.
  bool has_body = false;
  const char* body = nullptr;
  size_t body_length = 0;
};

ImapFetched imap_read_fetched(const mailimap_msg_att* att);

}  // namespace orvane
