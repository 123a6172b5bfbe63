/*
 * Runs a table of From headers, each paired with a date, through choose_sender_display_names and
 * compares the returned map of address to name. Addresses come back in lower case, and an address
 * with no usable name is absent from the map rather than mapped to an empty string.
 */
#include "commands/sender_names.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

using Headers = std::vector<std::pair<std::string, int64_t>>;
using Names = std::map<std::string, std::string>;

TEST(SenderNames, TheMostUsedNameWinsThenTheNewerThenByteOrder) {
  struct Case {
    const char* what;
    // The number beside each header is its message's date; a larger one is newer.
    Headers headers;
    Names want;
  };
  // Count is weighed before date: "Lee, Carol" used at 1 and 2 beats "Carol L" used once at 9. Dan
  // (5, 1) and Daniel (7, 2) tie at two uses, so the newest date decides, 7 over 5.
  const Case cases[] = {
      {"quoted name with a comma outnumbers another name",
       {{"\"Lee, Carol\" <CAROL@Example.org>", 1}, {"\"Lee, Carol\" <carol@example.org>", 2},
        {"Carol L <carol@example.org>", 9}},
       {{"carol@example.org", "Lee, Carol"}}},
      {"equal counts: the newer message's name", {{"Dan <d@x.org>", 5}, {"Daniel <d@x.org>", 7}, {"Dan <d@x.org>", 1}, {"Daniel <d@x.org>", 2}},
       {{"d@x.org", "Daniel"}}},
      {"equal in count and date: byte order", {{"Zed <z@x.org>", 5}, {"Abe <z@x.org>", 5}}, {{"z@x.org", "Abe"}}},
      {"escapes undone, a backslash before the closing quote kept",
       {{"\"A \\\"B\\\" C\" <a@x.org>", 1}, {"\"Tail\\\" <t@x.org>", 1}},
       {{"a@x.org", "A \"B\" C"}, {"t@x.org", "Tail\\"}}},
      {"blanks around name and address", {{" \t Ann Lee \r\n<  ann@x.org >", 1}}, {{"ann@x.org", "Ann Lee"}}},
      {"name equal to the local part in another case", {{"ERIN <erin@x.org>", 1}}, {}},
      {"name equal to the address", {{"Erin@X.org <erin@x.org>", 1}}, {}},
      {"undecoded encoded word", {{"=?utf-8?Q?Fr=C3=A9d?= <f@x.org>", 1}}, {}},
      {"invalid UTF-8 name", {{"Fr\xE9" "d <f@x.org>", 1}}, {}},
      {"too long a name", {{std::string(121, 'n') + " <n@x.org>", 1}}, {}},
      {"address without @ or with a space", {{"Joe <joe>", 1}, {"Joe <joe @x.org>", 1}}, {}},
      {"bare address has no name", {{"solo@x.org", 1}}, {}},
      {"angle brackets the wrong way round", {{"x> Name <y", 1}}, {}},
      {"a discarded pair does not hide a good one", {{"=?x?= <g@x.org>", 9}, {"Gil <g@x.org>", 1}},
       {{"g@x.org", "Gil"}}},
  };
  // The label is printed on a mismatch, since every case fails at this same line.
  for (const Case& c : cases) EXPECT_EQ(choose_sender_display_names(c.headers), c.want) << c.what;
}

}  // namespace
}  // namespace orvane
