/*
 * Pins how participant text becomes lookup keys: one function reduces a single entry to one
 * lower-cased key, the other gathers the non-empty keys of a whole text into a set, taking it as a
 * list or as one entry.
 */
#include <gtest/gtest.h>

#include "store/participants.h"

namespace orvane {
namespace {

TEST(ParticipantKeyOfToken, AddressInTheLastBracketsOrTheWholeEntryLowerCased) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Bob Smith <Bob.Smith@Example.org>", "bob.smith@example.org"},
      {"  BARE@EXAMPLE.ORG\t", "bare@example.org"},
      {"Bob", "bob"},
      {"Bob <b.x> (work)", "bob <b.x> (work)"},  // does not end with ">"
      {"a <x> b < Y@Z >", "y@z"},                // the last brackets, inner text trimmed
      {"odd <a>b>", "odd <a>b>"},                // inner text holds ">"
      {"no opener>", "no opener>"},
      {"<>", ""},
      {" \v\f ", ""},
      {"Ümit <U.X>", "u.x"},
      {"Ümit", "Ümit"},  // non-ASCII bytes stay, ASCII letters fold
      {"ÜMIT", "Ümit"},
  };
  for (const Case& c : cases) {
    // PrintToString writes control characters as escapes, so a failure on the blank input stays
    // readable.
    EXPECT_EQ(participant_key_of_token(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(ParticipantAddKeys, SplitsAtEveryCommaAndDropsEmptyKeys) {
  struct Case {
    std::string text;
    bool split;
    std::set<std::string> keys;
  } cases[] = {
      {"bob.two, Alice <alice.one>", true, {"bob.two", "alice.one"}},
      {"\"Doe, John\" <john.doe>", true, {"\"doe", "john.doe"}},
      {"\"Doe, John\" <john.doe>", false, {"john.doe"}},
      {",,", true, {}},
      {"<>, ,X", true, {"x"}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> keys;
    // Quotes do not shield a comma: split, the third input gives the pieces "Doe and John"
    // <john.doe>, hence two keys; unsplit it is one entry.
    participant_add_keys(keys, c.text, c.split);
    EXPECT_EQ(keys, c.keys) << c.text << " split=" << c.split;
  }
}

}  // namespace
}  // namespace orvane
