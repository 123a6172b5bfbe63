#include "message/gb18030_ranges.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "store/base/json_util.h"

namespace orvane {
namespace {

// The "gb18030-ranges" array of the packaged index file: pairs of linear
// index and code point.
json packaged_ranges() {
  std::ifstream in(ORVANE_ENCODING_INDEXES);
  std::stringstream text;
  text << in.rdbuf();
  std::string s = text.str();
  size_t key = s.find("\"gb18030-ranges\"");
  if (key == std::string::npos) return json();
  size_t open = s.find('[', key);
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '[') ++depth;
    if (s[i] == ']' && --depth == 0) return json::parse(s.substr(open, i - open + 1));
  }
  return json();
}

TEST(Gb18030Ranges, RowsAreThePackagedRangesWithTheirLengths) {
  json ranges = packaged_ranges();
  ASSERT_EQ(ranges.size(), kGb18030Segs.size());
  for (size_t i = 0; i < kGb18030Segs.size(); ++i) {
    EXPECT_EQ(kGb18030Segs[i].index, ranges[i][0].get<uint32_t>()) << "row " << i;
    EXPECT_EQ(kGb18030Segs[i].first, ranges[i][1].get<uint32_t>()) << "row " << i;
  }
  // The BMP rows follow one another without a gap up to index 39419 and
  // U+FFFF; the last row holds every supplementary code point.
  for (size_t i = 0; i + 2 < kGb18030Segs.size(); ++i) {
    EXPECT_EQ(kGb18030Segs[i].index + kGb18030Segs[i].count, kGb18030Segs[i + 1].index) << "row " << i;
    EXPECT_LE(kGb18030Segs[i].first + kGb18030Segs[i].count, kGb18030Segs[i + 1].first) << "row " << i;
  }
  const Gb18030Seg& bmp_end = kGb18030Segs[205];
  EXPECT_EQ(bmp_end.index + bmp_end.count, 39420u);
  EXPECT_EQ(bmp_end.first + bmp_end.count, 0x10000u);
  const Gb18030Seg& last = kGb18030Segs[206];
  EXPECT_EQ(last.index, 189000u);
  EXPECT_EQ(last.first, 0x10000u);
  EXPECT_EQ(last.count, 0x100000u);
}

}  // namespace
}  // namespace orvane
