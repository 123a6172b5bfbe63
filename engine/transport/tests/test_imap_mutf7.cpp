#include "transport/imap_mutf7.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(ImapMutf7, DecodeTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"INBOX", "INBOX"},
      {"", ""},
      {"&ZeVnLIqe-", "日本語"},  // RFC 3501's example
      {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語"},
      {"Tom &- Jerry", "Tom & Jerry"},
      {"&XfJT0ZAB-", "已发送"},
      {"&2D3eAA-", "\xF0\x9F\x98\x80"},     // a surrogate pair: one 4-byte character
      {"&2D0-", "\xED\xA0\xBD"},             // a lone high surrogate, written by itself
      {"&3gA-", "\xED\xB8\x80"},             // a lone low surrogate
      {"&AGEAYgBj-", "abc"},
      {"&AGE-x", "ax"},                      // 18 bits: the 2 bits left over are dropped
      {"&ZeVnLIqe", "&ZeVnLIqe"},            // no closing '-': kept as it stands
      {"a&", "a&"},                          // '&' last
      {"&&-", "&&"},                         // empty run, then "&-"
      {"&ZeV.x-", "&ZeV.x-"},                // run stopped by another character
      {"&-&ZeVnLIqe-", "&日本語"},
  };
  for (const Case& c : cases) EXPECT_EQ(imap_mutf7_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace orvane
