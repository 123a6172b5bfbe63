#include <gtest/gtest.h>

#include "store/records/tag.h"

namespace orvane {
namespace {

TEST(TagNormalize, TrimsAndCutsToWholeCharactersWithin64Bytes) {
  const std::string x63(63, 'x');
  const std::string cjk = "\xE4\xB8\xAD";  // 3 bytes
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  Work\t\r\n", "Work"},
      {"in  side", "in  side"},
      {" \v\f ", ""},
      {std::string(70, 'a'), std::string(64, 'a')},
      {x63 + cjk, x63},  // would end inside the character
      {std::string(61, 'y') + cjk + "z", std::string(61, 'y') + cjk},  // fits exactly
      {x63 + "\xC3\xA9", x63},
      {x63 + "\xFF\xFF", x63 + "\xFF"},                         // a stray byte counts as one
      {std::string(62, 'w') + "  tail", std::string(62, 'w')},  // the cut leaves no blank
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tag_normalize(c.in), c.out) << testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace orvane
