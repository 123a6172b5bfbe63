#pragma once
// What the engine's own low-level stream drivers of the mail library (the
// plain socket of connection.cpp, the TLS of tls_stream.cpp) share: how
// long each read and write waits, and the library's features they go
// without (its cancel pipe, certificate chains, IDLE).

#include <libetpan/libetpan.h>

#include "transport/net_connect.h"

namespace orvane {

// Milliseconds a read or write of the stream may wait: the stream's own
// time-out, else kIoTimeoutSeconds.
inline int low_stream_timeout_ms(mailstream_low* s) {
  unsigned long seconds = s->timeout ? s->timeout : kIoTimeoutSeconds;
  return static_cast<int>(seconds * 1000);
}

// A driver of the five operations given; free must also free the stream.
inline mailstream_low_driver low_stream_driver(
    ssize_t (*read)(mailstream_low*, void*, size_t),
    ssize_t (*write)(mailstream_low*, const void*, size_t), int (*close)(mailstream_low*),
    int (*get_fd)(mailstream_low*), void (*free)(mailstream_low*)) {
  return {read,
          write,
          close,
          get_fd,
          free,
          [](mailstream_low*) {},
          [](mailstream_low*) -> struct mailstream_cancel* { return nullptr; },
          [](mailstream_low*) -> carray* { return nullptr; },
          [](mailstream_low*) { return -1; },
          [](mailstream_low*) { return -1; },
          [](mailstream_low*) { return -1; }};
}

}  // namespace orvane
