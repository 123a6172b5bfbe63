/*
 * Checks three ways of reading an address-list header text: as bare addresses, as entries kept as
 * written, and as elements with names and groups. Each test walks a table of input texts and
 * expected results and reports the row's text on a failure. In these tables a comma separates
 * mailboxes only outside quotes and comments. The readers differ on text that gives no address:
 * parse_address_list and read_address_list fail, while address_list_entries keeps that text.
 */
#include "message/address_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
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

// What a header written again from the list needs: each display name as a
// reader sees it, the groups with their members.
TEST(AddressList, ElementsGiveNamesAsAReaderSeesThem) {
  using Mailboxes = std::vector<std::pair<std::string, std::string>>;  // name, address
  // A mailbox outside a group is an element of its own with group nullopt; a group is one element
  // even without members, and its ";" may be missing at the end of the text. In names, quoting is
  // undone, comments are left out and runs of blanks become one space.
  const struct {
    const char* text;
    std::vector<std::pair<std::optional<std::string>, Mailboxes>> elements;
  } cases[] = {
      {"张三 <zs@example.org>, bob@example.org",
       {{std::nullopt, {{"张三", "zs@example.org"}}}, {std::nullopt, {{"", "bob@example.org"}}}}},
      {"\"Lee, \\\"Ann\\\"\" <ann@example.org>", {{std::nullopt, {{"Lee, \"Ann\"", "ann@example.org"}}}}},
      {"Jürgen  (Jay)  \"Groß\" <jg@example.de>", {{std::nullopt, {{"Jürgen Groß", "jg@example.de"}}}}},
      {"J.R. Doe <jr@example.org>", {{std::nullopt, {{"J.R. Doe", "jr@example.org"}}}}},
      // The old way of naming a bare address: a comment after it.
      {"zs@example.org (张三 \\(Zhang\\))", {{std::nullopt, {{"张三 (Zhang)", "zs@example.org"}}}}},
      {"项目组: a@example.org, 李四 <b@example.org>;, c@example.org",
       {{"项目组", {{"", "a@example.org"}, {"李四", "b@example.org"}}}, {std::nullopt, {{"", "c@example.org"}}}}},
      {"undisclosed-recipients:;", {{"undisclosed-recipients", {}}}},
      {"Team: a@example.org", {{"Team", {{"", "a@example.org"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ListedElement> elements;
    ASSERT_TRUE(read_address_list(c.text, elements));
    // This must stop the test, not just report: the loop below indexes c.elements by the number of
    // elements read.
    ASSERT_EQ(elements.size(), c.elements.size());
    for (size_t i = 0; i < elements.size(); ++i) {
      EXPECT_EQ(elements[i].group, c.elements[i].first);
      Mailboxes got;
      for (const ListedMailbox& m : elements[i].mailboxes) got.emplace_back(m.name, m.address);
      EXPECT_EQ(got, c.elements[i].second);
    }
  }
  std::vector<ListedElement> elements;
  // The unquoted comma makes "Lee" an element without an address, and that fails the whole read.
  // What elements holds after a failure is not checked.
  EXPECT_FALSE(read_address_list("Lee, Ann <ann@example.org>", elements));
}

}  // namespace
}  // namespace orvane
