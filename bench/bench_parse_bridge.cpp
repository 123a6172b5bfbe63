// parse_eml on a message made of many small attachments, against the core's
// digest of the same bytes alone. The bridge asks the core for each
// attachment's bytes in a call of its own, and each call parses the whole
// message again, so time grows with attachments x message size; the
// complexity figure in the number of attachments shows how steeply.

#include <benchmark/benchmark.h>

#include <string>

#include "exports/orvane_ffi.h"
#include "message/parse_bridge.h"

namespace {

// A text body and n base64 attachments of about 1 KiB each.
std::string message_with_attachments(int n) {
  std::string chunk;
  for (int line = 0; line < 14; ++line) chunk += std::string(76, 'Q') + "\r\n";
  std::string raw =
      "From: a@example.org\r\nTo: b@example.org\r\nSubject: many parts\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"sep\"\r\n\r\n"
      "--sep\r\nContent-Type: text/plain\r\n\r\nbody\r\n";
  for (int i = 0; i < n; ++i) {
    raw += "--sep\r\nContent-Type: application/octet-stream\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"part" +
           std::to_string(i) + ".bin\"\r\n\r\n" + chunk;
  }
  return raw + "--sep--\r\n";
}

void BM_ParseEml(benchmark::State& state) {
  const std::string raw = message_with_attachments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    orvane::Message m;
    orvane::parse_eml(raw, m);
    benchmark::DoNotOptimize(m.attachments.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_ParseEml)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

void BM_DigestOnly(benchmark::State& state) {
  const std::string raw = message_with_attachments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    uint8_t* out = nullptr;
    size_t len = 0;
    orvane_mime_parse(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), 0, &out, &len);
    orvane_free_buffer(out, len);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}
BENCHMARK(BM_DigestOnly)->RangeMultiplier(4)->Range(4, 1024)->Complexity();

}  // namespace

BENCHMARK_MAIN();
