/* The MIME core library's interface: a raw message in, its digest as JSON
 * or one attachment's decoded bytes out. Plain C, so that any caller can use
 * it. The library keeps no state; every function may be called from any
 * thread at any time.
 *
 * Buffers returned on ORVANE_OK belong to the caller, hold exactly *out_len
 * bytes with no terminating NUL, and must be released with
 * orvane_free_buffer(*out, *out_len) and by no other means. On any other
 * code *out and *out_len are left as they were. */

#ifndef ORVANE_FFI_H
#define ORVANE_FFI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ORVANE_OK = 0,
  ORVANE_ERR_NULL_ARG = 1,      /* raw, out or out_len is a null pointer */
  ORVANE_ERR_INTERNAL = 3,      /* an internal failure, contained; nothing leaked */
  ORVANE_ERR_NO_ATTACHMENT = 4  /* the message has no attachment at that index */
};

/* The version of this interface: 1. */
uint32_t orvane_core_abi_version(void);

/* The static text "orvane-core"; never freed. */
const char* orvane_core_ping(void);

/* Releases a buffer returned by one of the two functions below, given with
 * the length returned with it. Does nothing when ptr is null or len is 0. */
void orvane_free_buffer(uint8_t* ptr, size_t len);

/* The digest of the raw_len bytes at raw as compact JSON. now_epoch is the
 * date used when the message has no readable Date field. raw_len may be 0
 * (with a non-null raw). Bytes that make no message still give a digest. */
int32_t orvane_mime_parse(const uint8_t* raw, size_t raw_len, int64_t now_epoch, uint8_t** out,
                          size_t* out_len);

/* The decoded bytes of attachment index (its position in the digest's
 * "attachments" array). An attachment with no bytes gives ORVANE_OK with
 * *out null and *out_len 0, which needs no release. */
int32_t orvane_mime_attachment_content(const uint8_t* raw, size_t raw_len, size_t index, uint8_t** out,
                                       size_t* out_len);

/* The digest and the decoded bytes of every attachment it lists, from one
 * parse of the message: what orvane_mime_parse and one
 * orvane_mime_attachment_content call per attachment give, without parsing
 * the message again for each. *out holds sections, each behind its length
 * as 8 bytes little-endian: the digest with "body_html" and "body_text"
 * empty, the HTML body, the text body (both well-formed UTF-8, as in the
 * digest, and taken as they stand, with no JSON escapes), then the bytes of
 * each attachment in the order of the "attachments" array. */
int32_t orvane_mime_parse_with_contents(const uint8_t* raw, size_t raw_len, int64_t now_epoch,
                                        uint8_t** out, size_t* out_len);

#ifdef __cplusplus
}
#endif

#endif /* ORVANE_FFI_H */
