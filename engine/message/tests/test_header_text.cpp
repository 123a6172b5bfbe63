/*
 * Checks by tables of input and expected text how header bytes become UTF-8: decode_rfc2047
 * resolves encoded words and leaves malformed ones as they are, and raw_header_bytes_to_utf8 picks
 * a charset for undeclared bytes. A failing row is reported by name and the rest still run.
 */
#include "message/header_text.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// in and out are std::string, as a C string would end at the NUL in the byte-order mark row.
struct Case {
  const char* name;
  std::string in;
  std::string out;
};

// The bytes of neighbouring words in one charset must be joined before they are converted:
// 5L2g5Q== gives E4 BD A0 E5 and pb0= gives A5 BD, and 好 is E5 A5 BD.
TEST(DecodeRfc2047, Words) {
  const Case cases[] = {
      {"plain text", "Hello", "Hello"},
      {"one byte", "=", "="},
      {"adjacent gb2312 words lose the blank", "=?gb2312?B?xOM=?= =?gb2312?B?usM=?=", "你好"},
      {"words with text around", "Re: =?UTF-8?B?5L2g?= and =?utf-8?q?caf=C3=A9?=!", "Re: 你 and café!"},
      {"stray bytes in base64 are skipped", "=?utf-8?B?5L*2g,5aW9?=", "你好"},
      {"base64 ends at =", "=?utf-8?B?YQ==YWJj?=", "a"},
      {"left-over bits are dropped", "=?utf-8?B?YWJjZ?=", "abc"},
      {"Q text", "=?utf-8?Q?a_b=3Dc=ZZd=+Ae=4?=", "a b=c=ZZd=+Ae=4"},
      {"Q hex of either case", "=?iso-8859-1?Q?=e9=E9?=", "éé"},
      {"two-letter encoding stays", "=?utf-8?BB?YQ==?= =?utf-8?B?Yg==?=", "=?utf-8?BB?YQ==?= b"},
      {"empty encoding stays", "=?utf-8??YQ==?=x", "=?utf-8??YQ==?=x"},
      {"unknown letter stays", "=?utf-8?X?abc?=  =?utf-8?Q?d?=", "=?utf-8?X?abc?=  d"},
      {"gbk charset", "=?gbk?B?xOO6ww==?=", "你好"},
      {"quoted capital GB2312", "=?\"GB2312\"?B?xOO6ww==?=", "你好"},
      {"unknown charset keeps sanitised bytes", "=?x-weird?B?YcOp/w==?=", "aé\uFFFD"},
      {"language suffix is dropped", "=?utf-8*en?Q?hi?=", "hi"},
      {"charset names compare without case", "=?UTF-8?B?5L2g5Q==?= =?utf-8?B?pb0=?=", "你好"},
      {"a character split across folded words", "=?utf-8?B?5L2g5Q==?=\r\n =?utf-8?B?pb0=?=", "你好"},
      {"words of two charsets", "=?utf-8?B?5L2g?= =?gbk?B?usM=?=", "你好"},
      {"text between words is kept", "=?utf-8?Q?a?= x =?utf-8?Q?b?=", "a x b"},
      {"equals question mark in plain text", "Is 1 =? 2", "Is 1 =? 2"},
      {"word without encoding field", "a=?b?c", "a=?b?c"},
      {"word without end", "=?utf-8?Q?a?= tail =?utf-8?Q?b", "a tail =?utf-8?Q?b"},
      {"too short after the encoding", "=?utf-8?Q?", "=?utf-8?Q?"},
      {"empty encoded text", "=?utf-8?B?" "?=x", "x"},
      {"undeclared gap bytes", "\xC4\xE3\xBA\xC3 =?utf-8?Q?x?=", "你好 x"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_rfc2047(c.in), c.out) << c.name;
}

// Valid UTF-8 wins, then GB18030 if it reads cleanly and gives at least two characters, then
// windows-1252. C4 E3 alone is one character and so becomes Äã, while C4 E3 BA C3 becomes 你好; a
// trailing FF spoils the GB18030 reading and sends all five bytes to windows-1252.
TEST(RawHeaderBytesToUtf8, FallbackChain) {
  const Case cases[] = {
      {"UTF-8 as it is", "caf\xC3\xA9 中", "café 中"},
      {"two GB18030 characters", "\xC4\xE3\xBA\xC3", "你好"},
      {"one GB18030 character is windows-1252", "\xC4\xE3", "Äã"},
      {"a four-byte code and a two-byte one", "\x81\x30\x81\x30\xC4\xE3", "\u0080你"},
      {"no byte-order mark handling", std::string("\xFF\xFE" "A\0", 4), std::string("ÿþA\0", 6)},
      {"not clean GB18030", "\xC4\xE3\xBA\xC3\xFF", "ÄãºÃÿ"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(raw_header_bytes_to_utf8(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace orvane
