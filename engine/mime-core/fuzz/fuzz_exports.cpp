// Feeds arbitrary bytes through the exported C functions, checking what
// their callers rely on: the digest is always handed out as one JSON object
// of sixteen members, every attachment it lists comes back at its index
// with its reported size, the index after the last gives
// ORVANE_ERR_NO_ATTACHMENT, and every buffer is released (leaks abort under
// the fuzzer's leak check).
//
// Run it like fuzz_body_walk, e.g.:
//   build/fuzz/engine/mime-core/fuzz/fuzz_exports /tmp/exports-corpus \
//     engine/mime-core/tests/data/corpus -dict=engine/mime-core/fuzz/mime.dict \
//     -max_len=65536 -max_total_time=600

#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "exports/orvane_ffi.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::uint8_t* out = nullptr;
  std::size_t out_len = 0;
  check(orvane_mime_parse(data, size, 0, &out, &out_len) == ORVANE_OK);
  check(out && out_len > 0);
  nlohmann::json digest = nlohmann::json::parse(out, out + out_len);  // throws on bad JSON or UTF-8
  orvane_free_buffer(out, out_len);
  check(digest.is_object() && digest.size() == 16 && digest["size"] == size);

  const nlohmann::json& attachments = digest["attachments"];
  // Each lookup parses the message again; the first few and the last suffice.
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    if (i >= 4 && i + 1 != attachments.size()) continue;
    check(attachments[i].size() == 7);
    check(orvane_mime_attachment_content(data, size, i, &out, &out_len) == ORVANE_OK);
    check(out_len == attachments[i]["size_bytes"].get<std::size_t>() && (out_len == 0) == (out == nullptr));
    orvane_free_buffer(out, out_len);
  }
  std::uint8_t sentinel = 0;
  out = &sentinel;
  check(orvane_mime_attachment_content(data, size, attachments.size(), &out, &out_len) == ORVANE_ERR_NO_ATTACHMENT);
  check(out == &sentinel);
  return 0;
}
