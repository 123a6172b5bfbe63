#include "exports/out_buffer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace orvane_mime::ffi {
namespace {

TEST(OutBuffer, ExactCopyOwnedByTheCaller) {
  std::uint8_t* out = nullptr;
  std::size_t len = 0;
  hand_out(std::string_view("a\0b", 3), &out, &len);
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(std::memcmp(out, "a\0b", 3), 0);
  release(out, len);
}

// An attachment without bytes crosses the interface as a null pointer and
// a length of 0, which needs no release.
TEST(OutBuffer, EmptyBytesGiveNullAndZero) {
  std::uint8_t sentinel = 0;
  std::uint8_t* out = &sentinel;
  std::size_t len = 5;
  hand_out({}, &out, &len);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(len, 0u);
  release(out, len);
  release(&sentinel, 0);  // a length of 0 releases nothing
}

}  // namespace
}  // namespace orvane_mime::ffi
