#include "mime/iso2022x.h"

#include <gtest/gtest.h>

#include "mime/encoding.h"

using namespace orvane_mime;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD
const std::string kAh = "\xE5\x95\x8A";     // 啊, GB2312 B0A1
const std::string kGa = "\xEA\xB0\x80";     // 가, KS X 1001 row 16 cell 1

std::string big5(const std::string& bytes) { return encoding_decode_without_bom(bytes, Encoding::big5).text; }

struct Case {
  std::string bytes, text;
};

}  // namespace

TEST(Iso2022x, Hz) {
  Case cases[] = {
      {"~{<:Ky2;S{#,NpJ)!#~}Bye.", "\xE5\xB7\xB1\xE6\x89\x80\xE4\xB8\x8D\xE6\xAC\xB2\xEF\xBC\x8C"
                                   "\xE5\x8B\xBF\xE6\x96\xBD\xE3\x80\x82" "Bye."},
      {"~{0!~}~~", kAh + "~"},
      {"a~\nb", "ab"},                    // line continuation
      {"~x~", "~x~"},                     // a lone tilde stays
      {"~{0! 0!", kAh + " 0!"},           // a byte outside 0x21-0x7E ends GB mode and is ASCII
      {"~{0", "0"},
      {"\xB0~{~}\xA1", kAh},              // switching modes does not cut pending bytes apart
      {"\xB0", R},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iso2022x::decode_hz(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Iso2022x, Iso2022Kr) {
  Case cases[] = {
      {"\x1B$)C\x0E\x30\x21\x0F", kGa},
      {"a\x0E\x30\x21\x0F" "b", "a" + kGa + "b"},
      {"\xB0\xA1", kGa},                  // EUC-KR pairs outside SO
      {"\x0E\xB0\xA1\x0F", kGa},
      {"\xA1", R},
      {"\xA1" "a", R + "a"},
      {"\x0E\x30", R},
      {"\x0E\x30 \x0F", R + " "},
      {"\x0E \t\x0F", " \t"},             // controls and blanks are copied while shifted
      {"\x0E\x49\x21\x0F", R},            // row 41 is unassigned
      {"\x80\xA0\xFF", R + R + R},
      {"a\x1B" "b", "ab"},
      {"\x1B$", "$"},
      {"\x1B$Aa", "a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iso2022x::decode_iso2022kr(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Iso2022x, Iso2022Cn) {
  Case cases[] = {
      {"\x1B$)A\x0E\x30\x21\x0F" "a", kAh + "a"},
      {"\x0E\x30\x21\x0F", kAh},                                    // GB2312 is designated at the start
      {"\x1B$)G\x0E\x44\x21\x0F", big5("\xC4\xA1")},                // CNS plane 1 pairs go to Big5
      {"\x1B$)A\x0E\x30\x21\x1B$)G\x44\x21\x1B$)A\x30\x21\x0F", kAh + big5("\xC4\xA1") + kAh},
      {"\x1B$)E\x0E\x30\x21\x0F", "0!"},                            // ISO-IR-165 takes no 7-bit pairs
      {"\x1B$)E\xB0\xA1", kAh},
      {"\xB0\xA1", kAh},
      {"\x0E\x30\x0F", R},
      {"\xB0", R},
      {"\x80", R},
      {"\x1B$)Xa", "\x1B$)Xa"},                                      // an unknown designation stays as text
      {"\x1B(B", "\x1B(B"},
      // ESC $ * H puts CNS plane 2 into G2: the text after it keeps G1's set.
      {"\x1B$)A\x1B$*H\x0E\x30\x21\x0F", kAh},
      {"\x1B$)G\x1B$*H\x0E\x44\x21\x0F", big5("\xC4\xA1")},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(iso2022x::decode_iso2022cn(c.bytes), c.text) << testing::PrintToString(c.bytes);
}

TEST(Iso2022x, DedicatedLabels) {
  for (const char* label : {"hz", "hz-gb-2312", "iso-2022-kr", "csiso2022kr", "iso-2022-kr-8", "iso-2022-cn",
                            "iso-2022-cn-ext", "iso-2022-jp", "csiso2022jp", "iso-2022-jp-2"}) {
    EXPECT_TRUE(iso2022x::is_dedicated_label(label)) << label;
  }
  for (const char* label : {"utf-8", "HZ", "iso-2022-kr ", "gb2312", ""}) {
    EXPECT_FALSE(iso2022x::is_dedicated_label(label)) << label;
    EXPECT_EQ(iso2022x::decode_dedicated("x", label), std::nullopt) << label;
  }
  EXPECT_EQ(iso2022x::decode_dedicated("~{0!~}", "hz"), kAh);
  EXPECT_EQ(iso2022x::decode_dedicated("\x0E\x30\x21", "csiso2022kr"), kGa);
  EXPECT_EQ(iso2022x::decode_dedicated("\x0E\x30\x21", "iso-2022-cn-ext"), kAh);
  EXPECT_EQ(iso2022x::decode_dedicated("\x1B$B0!", "iso-2022-jp"), std::nullopt);  // the JP pre-pass takes these
}

TEST(Iso2022x, Ksx1001Table) {
  EXPECT_EQ(ksx1001::KSX1001[(16 - 1) * 94], 0xAC00u);
  EXPECT_EQ(ksx1001::KSX1001[0], 0x3000u);
  std::size_t unassigned = 0;
  for (std::uint32_t cp : ksx1001::KSX1001) unassigned += cp == 0;
  // Gaps in the symbol rows 2 to 12, and the empty rows 13 to 15, 41 and 94.
  EXPECT_EQ(unassigned, 610u);
}
