// Every pointer of every index, encoded as the bytes its encoding uses and
// decoded, must give the code point the Encoding Standard's index data
// names. The data is read here from the same file the generator reads, so
// a fault in the generator or in a decoder's pointer arithmetic shows.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "mime/encoding.h"
#include "mime/iso2022x.h"

using namespace orvane_mime;
using nlohmann::json;

namespace {

// A separate encoder, so the expected text does not come from the library under test. U+20AC takes
// the three-byte branch: 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C give E2 82 AC. Surrogates and values
// above U+10FFFF are not checked for.
std::string utf8_of(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += char(cp);
  } else if (cp < 0x800) {
    s += char(0xC0 | (cp >> 6));
    s += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += char(0xE0 | (cp >> 12));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  } else {
    s += char(0xF0 | (cp >> 18));
    s += char(0x80 | ((cp >> 12) & 0x3F));
    s += char(0x80 | ((cp >> 6) & 0x3F));
    s += char(0x80 | (cp & 0x3F));
  }
  return s;
}

// Takes ints so that callers can write sums such as 0xA1 + row without a narrowing error, and
// keeps zero bytes, which a literal would end at.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += char(b);
  return s;
}

const std::string kFffd = "\xEF\xBF\xBD";

const json& indexes() {
  // Parsed on first use and then shared by the tests, so references into it stay valid throughout.
  // If parsing throws, the static stays uninitialised and the next caller tries again.
  static const json data = [] {
    std::ifstream in(ORVANE_ENCODING_INDEXES);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    std::size_t start = text.find('{', text.find("global[\"encoding-indexes\"]"));
    // Searches from the back for the brace that closes the whole object; the substring then keeps
    // '}' and drops ';'.
    std::size_t end = text.rfind("};");
    return json::parse(text.substr(start, end - start + 1));
  }();
  return data;
}

// The expected text of a pointer's bytes: the code point, or U+FFFD when the
// pointer has none, followed by the trail byte when that is ASCII (the
// decoders read it again).
std::string expected_text(const json& entry, unsigned char trail) {
  if (!entry.is_null()) return utf8_of(entry.get<char32_t>());
  return trail < 0x80 ? kFffd + char(trail) : kFffd;
}

// U+FFFD itself has a four-byte gb18030 code, so whether a replacement
// happened is not read off the text.
void expect_decodes(Encoding enc, const std::string& in, const std::string& want, std::size_t pointer,
                    bool replaced = false) {
  Decoded d = encoding_decode_without_bom(in, enc);
  // ASSERT returns from this helper only, so the caller's loop goes on to the next pointer. A
  // wrong text skips the check of the flag.
  ASSERT_EQ(d.text, want) << "pointer " << pointer;
  ASSERT_EQ(d.replaced, replaced) << "pointer " << pointer;
}

}  // namespace

TEST(EncodingTables, Gb18030TwoByteCodesWithThe2022Changes) {
  // GB18030-2022 gave these codes real characters in place of private-use ones.
  const std::map<std::size_t, char32_t> changed = {
      {7182, 0xFE10},  {7183, 0xFE12},  {7184, 0xFE11},  {7185, 0xFE13},  {7186, 0xFE14},  {7187, 0xFE15},
      {7188, 0xFE16},  {7201, 0xFE17},  {7202, 0xFE18},  {7208, 0xFE19},  {23775, 0x9FB4}, {23783, 0x9FB5},
      {23788, 0x9FB6}, {23789, 0x9FB7}, {23795, 0x9FB8}, {23812, 0x9FB9}, {23829, 0x9FBA}, {23845, 0x9FBB}};
  const json& index = indexes().at("gb18030");
  ASSERT_EQ(index.size(), 23940u);
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    // Each lead has 190 trails, 0x40 to 0xFE without 0x7F: offset 0x3E gives 0x7E and 0x3F gives
    // 0x80. Pointer 7182 is 37 * 190 + 152, so its bytes are A6 D9.
    int lead = 0x81 + pointer / 190, trail = pointer % 190;
    trail += trail < 0x3F ? 0x40 : 0x41;
    json entry = changed.count(pointer) ? json(changed.at(pointer)) : index[pointer];
    std::string want = expected_text(entry, trail);
    expect_decodes(Encoding::gb18030, bytes({lead, trail}), want, pointer, entry.is_null());
    expect_decodes(Encoding::gbk, bytes({lead, trail}), want, pointer, entry.is_null());
  }
}

TEST(EncodingTables, Gb18030FourByteCodes) {
  // The ranges give the code point of every four-byte pointer of the BMP by
  // offset from the last range start at or below it.
  const json& ranges = indexes().at("gb18030-ranges");
  auto code_point = [&](std::uint32_t pointer) -> char32_t {
    // This pointer does not follow the offset rule, so it must be answered before the ranges are
    // consulted.
    if (pointer == 7457) return 0xE7C7;
    char32_t cp = 0;
    // Has no early exit: each matching range overwrites the last, which gives the right answer
    // only while the ranges are in ascending order.
    for (const json& r : ranges)
      if (r[0].get<std::uint32_t>() <= pointer) cp = r[1].get<char32_t>() + pointer - r[0].get<std::uint32_t>();
    return cp;
  };
  // The four bytes are digits in bases 126, 10, 126 and 10, so one step of the lead is worth 10 *
  // 126 * 10 = 12600. Pointer 189000 is 15 * 12600, which gives 90 30 81 30.
  auto four_bytes = [](std::uint32_t pointer) {
    return bytes({int(0x81 + pointer / 12600), int(0x30 + pointer / 1260 % 10), int(0x81 + pointer / 10 % 126),
                  int(0x30 + pointer % 10)});
  };
  std::vector<std::uint32_t> pointers;
  // The BMP pointers are tested in full, up to 39419, which is U+FFFF.
  for (std::uint32_t p = 0; p <= 39419; ++p) pointers.push_back(p);
  // The supplementary planes hold over a million pointers, so they are sampled. 997 shares no
  // factor with 10 or 126, which keeps the lower bytes varying; the steps miss the final pointer,
  // hence its own push below.
  for (std::uint32_t p = 189000; p <= 1237575; p += 997) pointers.push_back(p);
  pointers.push_back(1237575);  // U+10FFFF
  for (std::uint32_t pointer : pointers) {
    std::string want = utf8_of(code_point(pointer));
    expect_decodes(Encoding::gb18030, four_bytes(pointer), want, pointer);
    expect_decodes(Encoding::gbk, four_bytes(pointer), want, pointer);
  }
  // The gaps around the supplementary planes have no code points.
  for (std::uint32_t pointer : {39420u, 100000u, 188999u, 1237576u})
    expect_decodes(Encoding::gb18030, four_bytes(pointer), kFffd, pointer, true);
}

TEST(EncodingTables, Big5) {
  // These pointers decode to two code points, so their text is given here instead of being taken
  // from the index. Bytes 88 62 are pointer 7 * 157 + 34 = 1133.
  const std::map<std::size_t, std::string> pairs = {{1133, "\u00CA\u0304"},
                                                    {1135, "\u00CA\u030C"},
                                                    {1164, "\u00EA\u0304"},
                                                    {1166, "\u00EA\u030C"}};
  const json& index = indexes().at("big5");
  ASSERT_EQ(index.size(), 19782u);
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    int lead = 0x81 + pointer / 157, trail = pointer % 157;
    // The 157 trails form two runs, 0x40 to 0x7E and 0xA1 to 0xFE, so offset 0x3F jumps to 0xA1.
    trail += trail < 0x3F ? 0x40 : 0x62;
    std::string want = pairs.count(pointer) ? pairs.at(pointer) : expected_text(index[pointer], trail);
    expect_decodes(Encoding::big5, bytes({lead, trail}), want, pointer,
                   !pairs.count(pointer) && index[pointer].is_null());
  }
}

TEST(EncodingTables, Jis0208InEucJpIso2022JpAndShiftJis) {
  const json& index = indexes().at("jis0208");
  ASSERT_EQ(index.size(), 11280u);
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    // EUC-JP and ISO-2022-JP address 94 rows of 94 cells; pointers from 8836 up can be reached
    // only through Shift_JIS.
    if (pointer < 94 * 94) {
      int row = pointer / 94, cell = pointer % 94;
      // Unlike expected_text, this adds no trail after U+FFFD: the EUC-JP trail is not ASCII, and
      // ISO-2022-JP consumes both bytes of an unmapped pair although they are in the ASCII range.
      std::string want = index[pointer].is_null() ? kFffd : utf8_of(index[pointer].get<char32_t>());
      bool missing = index[pointer].is_null();
      expect_decodes(Encoding::euc_jp, bytes({0xA1 + row, 0xA1 + cell}), want, pointer, missing);
      expect_decodes(Encoding::iso_2022_jp, bytes({0x1B, '$', 'B', 0x21 + row, 0x21 + cell}), want, pointer,
                     missing);
    }
    int lead = pointer / 188, trail = pointer % 188;
    // Leads run from 0x81 to 0x9F and resume at 0xE0, leaving out the single-byte katakana between
    // them.
    lead += lead < 0x1F ? 0x81 : 0xC1;
    trail += trail < 0x3F ? 0x40 : 0x41;
    // These 1880 pointers map by arithmetic to U+E000 through U+E757, so a null index entry is not
    // an error here.
    bool user_defined = pointer >= 8836 && pointer <= 10715;
    std::string want = user_defined ? utf8_of(0xE000 - 8836 + pointer) : expected_text(index[pointer], trail);
    expect_decodes(Encoding::shift_jis, bytes({lead, trail}), want, pointer,
                   !user_defined && index[pointer].is_null());
  }
}

TEST(EncodingTables, Jis0212InEucJp) {
  const json& index = indexes().at("jis0212");
  ASSERT_EQ(index.size(), 8836u);
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    std::string want = index[pointer].is_null() ? kFffd : utf8_of(index[pointer].get<char32_t>());
    // 0x8F selects JIS X 0212, followed by row and cell, each counted from 0xA1.
    expect_decodes(Encoding::euc_jp, bytes({0x8F, 0xA1 + int(pointer / 94), 0xA1 + int(pointer % 94)}), want,
                   pointer, index[pointer].is_null());
  }
}

TEST(EncodingTables, EucKrAndKsX1001) {
  const json& index = indexes().at("euc-kr");
  ASSERT_EQ(index.size(), 23940u);
  for (std::size_t pointer = 0; pointer < index.size(); ++pointer) {
    // Trails run without a gap from 0x41 to 0xFE, so 0x7F is a trail position here, unlike in the
    // gb18030 layout.
    int lead = 0x81 + pointer / 190, trail = 0x41 + pointer % 190;
    expect_decodes(Encoding::euc_kr, bytes({lead, trail}), expected_text(index[pointer], trail), pointer,
                   index[pointer].is_null());
    // The part with both bytes at 0xA1 or above is the 94 by 94 KS X 1001 grid. The same index
    // entry therefore also checks that separate table, where 0 marks an empty cell.
    if (lead >= 0xA1 && trail >= 0xA1) {
      std::uint32_t cell = ksx1001::KSX1001[(lead - 0xA1) * 94 + (trail - 0xA1)];
      ASSERT_EQ(cell, index[pointer].is_null() ? 0u : index[pointer].get<std::uint32_t>()) << "pointer " << pointer;
    }
  }
}

TEST(EncodingTables, SingleByteEncodings) {
  // Each name serves both as a key into the index data and as a label for encoding_for_label, so
  // it must be valid in both.
  const char* names[] = {"ibm866",      "iso-8859-2",   "iso-8859-3",   "iso-8859-4",   "iso-8859-5",
                         "iso-8859-6",  "iso-8859-7",   "iso-8859-8",   "iso-8859-10",  "iso-8859-13",
                         "iso-8859-14", "iso-8859-15",  "iso-8859-16",  "koi8-r",       "koi8-u",
                         "macintosh",   "windows-874",  "windows-1250", "windows-1251", "windows-1252",
                         "windows-1253", "windows-1254", "windows-1255", "windows-1256", "windows-1257",
                         "windows-1258", "x-mac-cyrillic"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    std::vector<Encoding> encodings = {*encoding_for_label(name)};
    // ISO-8859-8-I is checked against the ISO-8859-8 index, since both must map bytes identically.
    if (std::string(name) == "iso-8859-8") encodings.push_back(*encoding_for_label("iso-8859-8-i"));
    const json& index = indexes().at(name);
    ASSERT_EQ(index.size(), 128u);
    for (Encoding enc : encodings) {
      for (int b = 0; b < 256; ++b) {
        // The index covers only 0x80 to 0xFF, hence its 128 entries and the offset; lower bytes
        // stand for themselves. Passing 0x80 as the trail stops expected_text from appending a
        // byte after U+FFFD.
        std::string want = b < 0x80 ? std::string(1, char(b)) : expected_text(index[b - 0x80], 0x80);
        expect_decodes(enc, bytes({b}), want, b, b >= 0x80 && index[b - 0x80].is_null());
      }
    }
  }
}
