#include "exports/orvane_ffi.h"

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "exports/out_buffer.h"
#include "mime/digest.h"

namespace {

std::string_view bytes_of(const uint8_t* raw, size_t raw_len) {
  return {reinterpret_cast<const char*>(raw), raw_len};
}

// No failure of the core may cross the C boundary: whatever a call built is
// released by unwinding, and the caller gets ORVANE_ERR_INTERNAL.
template <class Body>
int32_t contained(const char* what, Body body) {
  try {
    return body();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvane: %s failed: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "orvane: %s failed\n", what);
  }
  return ORVANE_ERR_INTERNAL;
}

}  // namespace

extern "C" {

uint32_t orvane_core_abi_version(void) { return 1; }

const char* orvane_core_ping(void) { return "orvane-core"; }

void orvane_free_buffer(uint8_t* ptr, size_t len) { orvane_mime::ffi::release(ptr, len); }

int32_t orvane_mime_parse(const uint8_t* raw, size_t raw_len, int64_t now_epoch, uint8_t** out,
                          size_t* out_len) {
  if (!raw || !out || !out_len) return ORVANE_ERR_NULL_ARG;
  return contained("orvane_mime_parse", [&] {
    orvane_mime::ParsedMessage digest = orvane_mime::parse_message(bytes_of(raw, raw_len), now_epoch);
    orvane_mime::ffi::hand_out(orvane_mime::to_wire_json(digest), out, out_len);
    return ORVANE_OK;
  });
}

int32_t orvane_mime_attachment_content(const uint8_t* raw, size_t raw_len, size_t index, uint8_t** out,
                                       size_t* out_len) {
  if (!raw || !out || !out_len) return ORVANE_ERR_NULL_ARG;
  return contained("orvane_mime_attachment_content", [&] {
    std::optional<std::string> bytes = orvane_mime::attachment_content(bytes_of(raw, raw_len), index);
    if (!bytes) return ORVANE_ERR_NO_ATTACHMENT;
    orvane_mime::ffi::hand_out(*bytes, out, out_len);
    return ORVANE_OK;
  });
}

int32_t orvane_mime_parse_with_contents(const uint8_t* raw, size_t raw_len, int64_t now_epoch,
                                        uint8_t** out, size_t* out_len) {
  if (!raw || !out || !out_len) return ORVANE_ERR_NULL_ARG;
  return contained("orvane_mime_parse_with_contents", [&] {
    std::vector<std::string> contents;
    orvane_mime::ParsedMessage digest =
        orvane_mime::parse_message(bytes_of(raw, raw_len), now_epoch, &contents);
    // The bodies go as bytes of their own, so that the JSON a caller reads
    // is only the small rest of the digest and no body is escaped for it.
    std::string html = std::exchange(digest.body_html, {});
    std::string text = std::exchange(digest.body_text, {});
    std::string head = orvane_mime::to_wire_json(digest);
    std::vector<std::string_view> sections = {head, html, text};
    sections.insert(sections.end(), contents.begin(), contents.end());
    orvane_mime::ffi::hand_out_sections(sections, out, out_len);
    return ORVANE_OK;
  });
}

}  // extern "C"
