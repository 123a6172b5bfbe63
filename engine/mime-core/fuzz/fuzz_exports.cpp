// Feeds arbitrary bytes through the exported C functions, checking what
// their callers rely on: the digest is always handed out as one JSON object
// of sixteen members in well-formed UTF-8, every attachment it lists comes
// back at its index with its reported size, the one-parse export gives the
// same digest with its bodies as sections of their own (so those are
// well-formed UTF-8 too) and the same attachment sizes, the index after the
// last gives ORVANE_ERR_NO_ATTACHMENT, and every buffer is released (leaks
// abort under the fuzzer's leak check).
//
// Run it like fuzz_body_walk, e.g.:
//   build/fuzz/engine/mime-core/fuzz/fuzz_exports /tmp/exports-corpus \
//     engine/mime-core/tests/data/corpus -dict=engine/mime-core/fuzz/mime.dict \
//     -max_len=65536 -max_total_time=600

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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
  // One parse gives the same digest, its bodies apart and the same bytes,
  // in sections.
  std::uint8_t* whole = nullptr;
  std::size_t whole_len = 0;
  check(orvane_mime_parse_with_contents(data, size, 0, &whole, &whole_len) == ORVANE_OK);
  std::vector<std::string> sections;
  std::size_t at = 0;
  while (at < whole_len) {
    check(whole_len - at >= 8);
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= std::uint64_t(whole[at + i]) << (8 * i);
    at += 8;
    check(n <= whole_len - at);
    sections.emplace_back(reinterpret_cast<const char*>(whole + at), n);
    at += n;
  }
  orvane_free_buffer(whole, whole_len);
  check(sections.size() == attachments.size() + 3);
  nlohmann::json head = nlohmann::json::parse(sections[0]);
  check(head["body_html"] == "" && head["body_text"] == "");
  check(sections[1] == digest["body_html"] && sections[2] == digest["body_text"]);
  head["body_html"] = digest["body_html"];
  head["body_text"] = digest["body_text"];
  check(head == digest);
  for (std::size_t i = 0; i < attachments.size(); ++i) {
    check(sections[3 + i].size() == attachments[i]["size_bytes"].get<std::size_t>());
  }

  std::uint8_t sentinel = 0;
  out = &sentinel;
  check(orvane_mime_attachment_content(data, size, attachments.size(), &out, &out_len) == ORVANE_ERR_NO_ATTACHMENT);
  check(out == &sentinel);
  return 0;
}
