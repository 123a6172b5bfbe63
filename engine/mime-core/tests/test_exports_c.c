/* The library's exported interface, called from C through its public
 * header only: identification, argument checks, buffer hand-out and
 * release. Run under AddressSanitizer, a buffer that is not released
 * through orvane_free_buffer shows up as a leak. */

#include <stdio.h>
#include <string.h>

#include "exports/orvane_ffi.h"

/* Raised by CHECK on each failed condition and read once by main, which turns it into the exit
   status. */
static int failures = 0;

/* A failed check is counted and reported, but the function goes on, so code after a CHECK can't
   assume the condition held. The do/while (0) wrapper makes the macro one statement that takes a
   semicolon, also in an unbraced if. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

static const uint8_t* bytes(const char* s) { return (const uint8_t*)s; }

/* Whether the buffer holds exactly the text. */
static int buffer_is(const uint8_t* buf, size_t len, const char* text) {
  /* The length is compared first, so memcmp never reads past a buffer that is shorter than the
     text. */
  return len == strlen(text) && memcmp(buf, text, len) == 0;
}

/* Only the second and third parts count as attachments, as index 0 and index 1. The base64 text
   AAEC/w== stands for the four bytes 00 01 02 FF, which include a zero byte and a byte that is not
   ASCII. */
static const char kTwoAttachments[] =
    "From: a@example.com\r\n"
    "Subject: two files\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "see attached\r\n"
    "--b\r\n"
    "Content-Type: application/octet-stream; name=one.bin\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC/w==\r\n"
    "--b\r\n"
    "Content-Type: text/csv; name=two.csv\r\n"
    "\r\n"
    "a,b\r\n"
    "--b--\r\n";

static void identification(void) {
  CHECK(orvane_core_abi_version() == 1);
  CHECK(strcmp(orvane_core_ping(), "orvane-core") == 0);
}

static void null_arguments(void) {
  /* The sentinel's address and the 77 are recognisable starting values: an output that was cleared
     or filled by a refused call would differ from both. */
  uint8_t sentinel = 0;
  uint8_t* out = &sentinel;
  size_t out_len = 77;
  /* The text is 18 bytes long without its terminator: 10 for the field, 4 for the two line breaks
     and 4 for the body. */
  const uint8_t* raw = bytes("Subject: x\r\n\r\nbody");

  /* A null input is refused even with length 0, while empty_input passes a real address with
     length 0 and gets a digest. */
  CHECK(orvane_mime_parse(NULL, 0, 0, &out, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_parse(raw, 18, 0, NULL, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_parse(raw, 18, 0, &out, NULL) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_attachment_content(NULL, 0, 0, &out, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_attachment_content(raw, 18, 0, NULL, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_attachment_content(raw, 18, 0, &out, NULL) == ORVANE_ERR_NULL_ARG);
  CHECK(out == &sentinel && out_len == 77);

  /* Releasing nothing is harmless. */
  orvane_free_buffer(NULL, 0);
  orvane_free_buffer(NULL, 10);
  /* The sentinel lives on the stack, so this call would crash or be reported if a length of 0
     still led to a free. */
  orvane_free_buffer(&sentinel, 0);
}

static void empty_input(void) {
  uint8_t* out = NULL;
  size_t out_len = 0;
  /* One byte gives a valid address to pass along with a length of 0. */
  const uint8_t empty = 0;
  /* The third argument comes back as date_epoch when the message has no date, as the expected
     digest below shows. */
  CHECK(orvane_mime_parse(&empty, 0, 1700000000, &out, &out_len) == ORVANE_OK);
  CHECK(out != NULL);
  /* The comparison is exact, so it also fixes the alphabetical key order and the presence of every
     key when its value is empty. */
  CHECK(buffer_is(out, out_len,
                  "{\"attachments\":[],\"authentication_results\":\"\",\"body_html\":\"\",\"body_text\":\"\","
                  "\"cc\":\"\",\"date\":\"\",\"date_epoch\":1700000000,\"from\":\"\",\"in_reply_to\":\"\","
                  "\"message_id\":\"\",\"references\":\"\",\"reply_to\":\"\",\"size\":0,\"snippet\":\"\","
                  "\"subject\":\"\",\"to\":\"\"}"));
  orvane_free_buffer(out, out_len);

  /* The old address was just released. Starting from null again lets the check below show that a
     missing attachment leaves the pointer alone. */
  out = NULL;
  CHECK(orvane_mime_attachment_content(&empty, 0, 0, &out, &out_len) == ORVANE_ERR_NO_ATTACHMENT);
  CHECK(out == NULL);
}

static void digest_and_attachments(void) {
  const uint8_t* raw = bytes(kTwoAttachments);
  /* sizeof counts the terminating zero, which is not part of the message. */
  size_t raw_len = sizeof kTwoAttachments - 1;
  uint8_t* out = NULL;
  size_t out_len = 0;

  CHECK(orvane_mime_parse(raw, raw_len, -5, &out, &out_len) == ORVANE_OK);
  /* The length test comes first because out[out_len - 1] would wrap around for a length of 0. */
  CHECK(out_len > 0 && out[0] == '{' && out[out_len - 1] == '}');
  /* The digest is delimited by its length alone; no terminator is counted in it. */
  CHECK(memchr(out, '\0', out_len) == NULL);
  orvane_free_buffer(out, out_len);

  static const uint8_t first[] = {0x00, 0x01, 0x02, 0xFF};
  CHECK(orvane_mime_attachment_content(raw, raw_len, 0, &out, &out_len) == ORVANE_OK);
  CHECK(out_len == sizeof first && memcmp(out, first, sizeof first) == 0);
  orvane_free_buffer(out, out_len);

  CHECK(orvane_mime_attachment_content(raw, raw_len, 1, &out, &out_len) == ORVANE_OK);
  /* The line break before the next delimiter belongs to the delimiter, so the content is 3 bytes,
     not 5. */
  CHECK(buffer_is(out, out_len, "a,b"));
  orvane_free_buffer(out, out_len);

  uint8_t sentinel = 0;
  out = &sentinel;
  out_len = 77;
  /* Index 2 is the first one past the end, and (size_t)-1 is the largest possible index, which
     would wrap to 0 if the code added 1 to it. */
  CHECK(orvane_mime_attachment_content(raw, raw_len, 2, &out, &out_len) == ORVANE_ERR_NO_ATTACHMENT);
  CHECK(orvane_mime_attachment_content(raw, raw_len, (size_t)-1, &out, &out_len) == ORVANE_ERR_NO_ATTACHMENT);
  CHECK(out == &sentinel && out_len == 77);
}

static uint64_t length_at(const uint8_t* p) {
  uint64_t n = 0;
  /* The lowest byte comes first: 0C 01 followed by six zeros gives 12 + 256 = 268. The cast must
     precede the shift, since a promoted int can't be shifted by 32 or more. */
  for (int i = 0; i < 8; ++i) n |= (uint64_t)p[i] << (8 * i);
  return n;
}

/* Where text first occurs in the len bytes at buf, or len when it does not. */
static size_t offset_of(const uint8_t* buf, size_t len, const char* text) {
  size_t n = strlen(text);
  /* Adding n to i, instead of subtracting it from len, keeps the bound right when the text is
     longer than the buffer. */
  for (size_t i = 0; i + n <= len; ++i) {
    if (memcmp(buf + i, text, n) == 0) return i;
  }
  return len;
}

/* One parse gives the digest with its bodies left empty, the HTML and the
 * text body, then each attachment's bytes, each behind its length: the same
 * bytes as the separate calls. */
static void digest_with_contents(void) {
  const uint8_t* raw = bytes(kTwoAttachments);
  size_t raw_len = sizeof kTwoAttachments - 1;
  uint8_t* digest = NULL;
  size_t digest_len = 0;
  CHECK(orvane_mime_parse(raw, raw_len, -5, &digest, &digest_len) == ORVANE_OK);
  static const char body_key[] = "\"body_text\":\"";
  static const char body[] = "see attached";
  /* If the key is missing, offset_of returns digest_len and body_at lands beyond the end, so the
     next check fails without reading there. */
  size_t body_at = offset_of(digest, digest_len, body_key) + strlen(body_key);
  CHECK(body_at < digest_len && memcmp(digest + body_at, body, strlen(body)) == 0);
  /* The combined form leaves body_text empty in its digest, which makes it 12 bytes shorter than
     this one. */
  size_t head_len = digest_len - strlen(body);

  uint8_t* out = NULL;
  size_t out_len = 0;
  CHECK(orvane_mime_parse_with_contents(raw, raw_len, -5, &out, &out_len) == ORVANE_OK);
  static const uint8_t first[] = {0x00, 0x01, 0x02, 0xFF};
  /* Five blocks, each with an 8-byte length: digest, HTML (empty), text (12), first attachment (4)
     and second attachment (3). That is head_len + 59 in total. */
  size_t expected_len = 8 + head_len + 8 + 8 + strlen(body) + 8 + sizeof first + 8 + 3;
  CHECK(out_len == expected_len);
  /* CHECK does not stop the function, so this guard keeps the walk below from reading past a
     buffer of the wrong size. */
  if (out_len == expected_len && body_at < digest_len) {
    const uint8_t* at = out;
    /* The digest is compared in two pieces, before and after the spot where the body text was cut
       out. */
    CHECK(length_at(at) == head_len && memcmp(at + 8, digest, body_at) == 0 &&
          memcmp(at + 8 + body_at, digest + body_at + strlen(body), head_len - body_at) == 0);
    at += 8 + head_len;
    CHECK(length_at(at) == 0);
    at += 8;
    CHECK(length_at(at) == strlen(body) && memcmp(at + 8, body, strlen(body)) == 0);
    at += 8 + strlen(body);
    CHECK(length_at(at) == sizeof first && memcmp(at + 8, first, sizeof first) == 0);
    at += 8 + sizeof first;
    CHECK(length_at(at) == 3 && memcmp(at + 8, "a,b", 3) == 0);
  }
  orvane_free_buffer(out, out_len);
  orvane_free_buffer(digest, digest_len);

  CHECK(orvane_mime_parse_with_contents(NULL, 0, 0, &out, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_parse_with_contents(raw, raw_len, 0, NULL, &out_len) == ORVANE_ERR_NULL_ARG);
  CHECK(orvane_mime_parse_with_contents(raw, raw_len, 0, &out, NULL) == ORVANE_ERR_NULL_ARG);
}

/* A part whose body is empty is no attachment at all, so no index reaches
 * it; the exported function's empty-bytes answer (ORVANE_OK, null, 0) is
 * checked where the buffer is handed out. */
static void empty_part_is_no_attachment(void) {
  static const char raw[] =
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: application/pdf; name=empty.pdf\r\n\r\n\r\n--b--\r\n";
  uint8_t* out = NULL;
  size_t out_len = 0;
  /* Of the three line breaks after the name, one ends the field, one is the blank line and one
     belongs to the delimiter, which leaves a body of zero bytes. */
  CHECK(orvane_mime_attachment_content(bytes(raw), sizeof raw - 1, 0, &out, &out_len) ==
        ORVANE_ERR_NO_ATTACHMENT);
  CHECK(orvane_mime_parse(bytes(raw), sizeof raw - 1, 0, &out, &out_len) == ORVANE_OK);
  /* The compared prefix is 17 bytes long, and the length test ahead of it keeps memcmp inside the
     buffer. */
  CHECK(out_len > 17 && memcmp(out, "{\"attachments\":[]", 17) == 0);
  orvane_free_buffer(out, out_len);
}

int main(void) {
  identification();
  null_arguments();
  empty_input();
  digest_and_attachments();
  digest_with_contents();
  empty_part_is_no_attachment();
  /* All groups have run by now, so one run reports every failed check, and the nonzero status
     marks the test as failed. */
  if (failures) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("all checks passed\n");
  return 0;
}
