/*
 * Runs decode_body_bytes over a table of byte strings and charset labels and compares the UTF-8 it
 * returns with the expected text. The rows cover missing, declared, unknown and ASCII labels, and
 * what becomes of a leading byte-order mark.
 */
#include "mime/body_charset.h"

#include <gtest/gtest.h>

namespace orvane_mime {
namespace {

// U+FEFF in UTF-8, used both as input and as the mark expected in front of the result.
const std::string kBom = "\xEF\xBB\xBF";

TEST(DecodeBodyBytes, Cases) {
  struct Case {
    const char* what;
    // want is UTF-8: the four bytes "caf\xE9" read as ISO-8859-1 become the five bytes
    // "caf\xC3\xA9".
    std::string bytes, charset, want;
  } cases[] = {
      {"no charset, UTF-8", "caf\xC3\xA9", "", "caf\xC3\xA9"},
      {"no charset, GBK-shaped", "\xC4\xE3\xBA\xC3", "", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"no charset, one lone byte", "caf\xE9", "", "caf\xC3\xA9"},
      {"declared charset", "caf\xE9", "iso-8859-1", "caf\xC3\xA9"},
      {"quoted, padded label", "caf\xE9", " \"ISO-8859-1\" ", "caf\xC3\xA9"},
      {"US-ASCII label over UTF-8", "caf\xC3\xA9", "US-ASCII", "caf\xC3\xA9"},
      {"US-ASCII label over a lone byte", "caf\xE9", "us-ascii", "caf\xC3\xA9"},
      {"US-ASCII label over UTF-8 keeps its mark as written", kBom + "caf\xC3\xA9", "ascii", kBom + "caf\xC3\xA9"},
      {"unknown label", "\xC4\xE3\xBA\xC3", "x-unknown", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"replacement label", "caf\xE9", "replacement", "caf\xC3\xA9"},
      {"own decoder label", "\x1B$)C\x0E\x30\x21\x0F", "ISO-2022-KR", "\xEA\xB0\x80"},
      {"mark kept by the decoder", kBom + "hi", "utf-8", kBom + "hi"},
      {"mark dropped by sniffing is put back", kBom + "hi", "utf-16le", kBom + "hi"},
      {"mark put in front of a single-byte reading", kBom + "hi", "windows-1252",
       kBom + "\xC3\xAF\xC2\xBB\xC2\xBFhi"},
      {"empty", "", "utf-8", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_body_bytes(c.bytes, c.charset), c.want) << c.what;
}

}  // namespace
}  // namespace orvane_mime
