#include "message/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvane {
namespace {

using Addresses = std::vector<std::string>;

TEST(AddressList, EveryMailboxGivesItsAddressOnly) {
  const struct {
    const char* text;
    Addresses addresses;
  } cases[] = {
      {"ann@example.org", {"ann@example.org"}},
      {"\"Lee, Ann\" <ann@example.org>", {"ann@example.org"}},
      {"\"Lee, Ann\" <ann@example.org>, bob@example.org", {"ann@example.org", "bob@example.org"}},
      {"Ann Lee <ann@example.org>,Bob<bob@example.org>", {"ann@example.org", "bob@example.org"}},
      {"<ann@example.org>", {"ann@example.org"}},
      {"ann@example.org (Lee, Ann)", {"ann@example.org"}},
      {"Ann (work, (really)) <ann@example.org> (trailing)", {"ann@example.org"}},
      {"\"Quote \\\" and , comma\" <q@example.org>", {"q@example.org"}},
      {"Team: a@example.org, \"B, b\" <b@example.org>;, c@example.org",
       {"a@example.org", "b@example.org", "c@example.org"}},
      {"undisclosed-recipients:;", {}},
      {"a@example.org, , b@example.org,", {"a@example.org", "b@example.org"}},
      {" , ", {}},
      {"", {}},
      {"Jürgen Müller <jürgen@example.de>", {"jürgen@example.de"}},
      {"\"a b\"@example.org", {"\"a b\"@example.org"}},
      {"first.last@sub.example.org", {"first.last@sub.example.org"}},
      {"a@[127.0.0.1]", {"a@[127.0.0.1]"}},
      {"Ann <@relay.example:ann@example.org>", {"ann@example.org"}},
      {"<\"odd>name\"@example.org>", {"\"odd>name\"@example.org"}},
      {"Ann\r\n <ann@example.org>", {"ann@example.org"}},
  };
  for (const auto& c : cases) {
    Addresses out;
    std::string bad;
    EXPECT_TRUE(parse_address_list(c.text, out, bad)) << c.text << " -> " << bad;
    EXPECT_EQ(out, c.addresses) << c.text;
  }
}

TEST(AddressList, AnElementWithoutAnAddressIsNamed) {
  const struct {
    const char* text;
    const char* bad;
  } cases[] = {
      {"Lee>", "Lee>"},
      {"Lee, Ann <ann@example.org>", "Lee"},  // the comma needs quotes
      {"ann@example.org, bob", "bob"},
      {"Ann Lee", "Ann Lee"},
      {"<>", "<>"},
      {"@example.org", "@example.org"},
      {"ann@", "ann@"},
      {"ann@example..org", "ann@example..org"},
      {"a@example.org b@example.org", "a@example.org b@example.org"},
      {"Ann <ann@example.org> Lee", "Ann <ann@example.org> Lee"},
      {"Ann <ann@example.org", "Ann <ann@example.org"},
      {"\"Lee, Ann <ann@example.org>", "\"Lee, Ann <ann@example.org>"},
      {"ann@example.org (open", "ann@example.org (open"},
      {"<a@example.org> <b@example.org>", "<a@example.org> <b@example.org>"},
      {"Team: a@example.org, bob;", "bob"},
      {"a@example.org; b@example.org", "a@example.org; b@example.org"},
      {"a\\b@example.org", "a\\b@example.org"},
  };
  for (const auto& c : cases) {
    Addresses out;
    std::string bad;
    EXPECT_FALSE(parse_address_list(c.text, out, bad)) << c.text;
    EXPECT_EQ(bad, c.bad) << c.text;
  }
}

TEST(AddressList, EntriesAreTheMailboxesAsWritten) {
  const struct {
    const char* text;
    Addresses entries;
  } cases[] = {
      {"\"Lee, Ann\" <ann@example.org>, bob@example.org",
       {"\"Lee, Ann\" <ann@example.org>", "bob@example.org"}},
      {"ann@example.org (Lee, Ann),Bob <bob@example.org>",
       {"ann@example.org (Lee, Ann)", "Bob <bob@example.org>"}},
      {"Team: a@example.org, \"B, b\" <b@example.org>;, c@example.org",
       {"a@example.org", "\"B, b\" <b@example.org>", "c@example.org"}},
      {" , a@example.org, ,", {"a@example.org"}},
      {"", {}},
      // Text that cannot be read is kept in one piece, never split.
      {"a@example.org, Lee, Ann <ann@example.org>", {"a@example.org", "Lee, Ann <ann@example.org>"}},
      {"\"Lee, Ann <ann@example.org>", {"\"Lee, Ann <ann@example.org>"}},
  };
  for (const auto& c : cases) EXPECT_EQ(address_list_entries(c.text), c.entries) << c.text;
}

}  // namespace
}  // namespace orvane
