/*
 * Exercises label lookup, byte order mark handling and output sizing, leaving the conversion
 * tables themselves aside. Label names are cut out of a JavaScript file and parsed as JSON; each
 * encoding name then passes through kByName to give the value encoding_for_label must return.
 * kByName also supplies the list of encodings for the empty-input test. The decoding tests compare
 * raw UTF-8 bytes, using encoding_decode where a leading mark should take effect and
 * encoding_decode_without_bom where it should stay in the text.
 */
#include "mime/encoding.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

using namespace orvane_mime;
using namespace std::string_literals;

namespace {

// The label table as the Encoding Standard's JavaScript companion lists it,
// read from the file so that the table here is checked against a source of
// its own.
std::map<std::string, std::string> packaged_labels() {
  std::ifstream in(ORVANE_ENCODING_LABELS);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // The search for the bracket starts at the declaration, so a '[' earlier in the script is not
  // picked up. The substring below keeps the closing ']' but drops the ';', which JSON would
  // reject. If the file can't be opened, both finds give npos and substr throws.
  std::size_t start = text.find('[', text.find("var encodings = ["));
  std::size_t end = text.find("];", start);
  std::map<std::string, std::string> labels;
  for (const auto& group : nlohmann::json::parse(text.substr(start, end - start + 1)))
    for (const auto& encoding : group.at("encodings"))
      for (const auto& label : encoding.at("labels")) labels[label] = encoding.at("name");
  return labels;
}

// Keys must match the data file's spelling exactly, case included ("gb18030" but "GBK"): the label
// test looks names up with at(), which throws on a missing one.
const std::map<std::string, Encoding> kByName = {
    {"UTF-8", Encoding::utf8},
    {"IBM866", Encoding::ibm866},
    {"ISO-8859-2", Encoding::iso_8859_2},
    {"ISO-8859-3", Encoding::iso_8859_3},
    {"ISO-8859-4", Encoding::iso_8859_4},
    {"ISO-8859-5", Encoding::iso_8859_5},
    {"ISO-8859-6", Encoding::iso_8859_6},
    {"ISO-8859-7", Encoding::iso_8859_7},
    {"ISO-8859-8", Encoding::iso_8859_8},
    {"ISO-8859-8-I", Encoding::iso_8859_8_i},
    {"ISO-8859-10", Encoding::iso_8859_10},
    {"ISO-8859-13", Encoding::iso_8859_13},
    {"ISO-8859-14", Encoding::iso_8859_14},
    {"ISO-8859-15", Encoding::iso_8859_15},
    {"ISO-8859-16", Encoding::iso_8859_16},
    {"KOI8-R", Encoding::koi8_r},
    {"KOI8-U", Encoding::koi8_u},
    {"macintosh", Encoding::macintosh},
    {"windows-874", Encoding::windows_874},
    {"windows-1250", Encoding::windows_1250},
    {"windows-1251", Encoding::windows_1251},
    {"windows-1252", Encoding::windows_1252},
    {"windows-1253", Encoding::windows_1253},
    {"windows-1254", Encoding::windows_1254},
    {"windows-1255", Encoding::windows_1255},
    {"windows-1256", Encoding::windows_1256},
    {"windows-1257", Encoding::windows_1257},
    {"windows-1258", Encoding::windows_1258},
    {"x-mac-cyrillic", Encoding::x_mac_cyrillic},
    {"GBK", Encoding::gbk},
    {"gb18030", Encoding::gb18030},
    {"Big5", Encoding::big5},
    {"EUC-JP", Encoding::euc_jp},
    {"ISO-2022-JP", Encoding::iso_2022_jp},
    {"Shift_JIS", Encoding::shift_jis},
    {"EUC-KR", Encoding::euc_kr},
    {"replacement", Encoding::replacement},
    {"UTF-16BE", Encoding::utf16be},
    {"UTF-16LE", Encoding::utf16le},
    {"x-user-defined", Encoding::x_user_defined},
};

// Changes ASCII letters only and ignores the locale; 'a' (97) becomes 'A' (65), while digits and
// hyphens stay as they are.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}

}  // namespace

TEST(Encoding, EveryLabelResolvesIgnoringCaseAndSurroundingSpace) {
  std::map<std::string, std::string> labels = packaged_labels();
  // Stops here if the file yielded few labels, since the loop below would then pass while checking
  // almost nothing.
  ASSERT_GT(labels.size(), 200u);
  // Labels the standard added after the packaged copy was made.
  for (const char* l : {"unicode11utf8", "unicode20utf8", "x-unicode20utf8"}) labels[l] = "UTF-8";
  for (const char* l : {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff"}) labels[l] = "UTF-16LE";
  labels["unicodefffe"] = "UTF-16BE";
  labels["replacement"] = "replacement";
  // The additions above assign by key, so a packaged copy that already holds some of them still
  // ends with the same count.
  EXPECT_EQ(labels.size(), 228u);
  for (const auto& [label, name] : labels) {
    SCOPED_TRACE(label);
    Encoding want = kByName.at(name);
    EXPECT_EQ(encoding_for_label(label), want);
    EXPECT_EQ(encoding_for_label(upper(label)), want);
    // Each of the five ASCII white space characters appears on both sides of the label.
    EXPECT_EQ(encoding_for_label(" \t\n\f\r" + label + "\r\n \t\f"), want);
  }
}

TEST(Encoding, UnknownLabelsGiveNone) {
  for (const char* label : {"", " ", "utf-7", "utf-32", "x-unknown", "utf-8x", "utf", "latin-1", "iso-2022-jp-2",
                            "\vutf-8",                  // VT is not white space for labels
                            "\xC2\xA0utf-8",            // nor is NO-BREAK SPACE
                            "cseucpkdfmtjapanesex", "\"utf-8\""}) {
    EXPECT_EQ(encoding_for_label(label), std::nullopt) << label;
  }
  // The s suffix keeps the trailing NUL, making a six-character label. As a plain literal it would
  // end at the NUL and resolve as "utf-8".
  EXPECT_EQ(encoding_for_label("utf-8\0"s), std::nullopt);
}

TEST(Encoding, ByteOrderMarkSelectsItsEncoding) {
  // A complete mark overrides the given encoding, even replacement, and is left out of the text:
  // FF FE 41 00 is read as UTF-16LE and gives just "A". Literals are split before letters such as
  // A because a hex escape would otherwise swallow them as further digits.
  struct Case {
    std::string bytes;
    Encoding given;
    std::string text;
  } cases[] = {
      {"\xEF\xBB\xBF" "a\xC3\xA9", Encoding::windows_1252, "a\xC3\xA9"},
      {"\xFF\xFE" "A\0"s, Encoding::utf8, "A"},
      {"\xFE\xFF\0A"s, Encoding::gb18030, "A"},
      {"\xFF\xFE" "A\0"s, Encoding::replacement, "A"},
      {"\xEF\xBB\xBF", Encoding::utf16le, ""},
      {"\xEF\xBB", Encoding::windows_1252, "\xC3\xAF\xC2\xBB"},  // not a whole mark
      {"\xFE", Encoding::utf8, "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoding_decode(c.bytes, c.given).text, c.text) << c.bytes;
}

TEST(Encoding, WithoutBomHandlingTheMarkIsACharacter) {
  EXPECT_EQ(encoding_decode_without_bom("\xEF\xBB\xBF" "a", Encoding::utf8).text, "\xEF\xBB\xBF" "a");
  // The little-endian unit FF FE is U+FEFF, which is EF BB BF in UTF-8.
  EXPECT_EQ(encoding_decode_without_bom("\xFF\xFE" "A\0"s, Encoding::utf16le).text, "\xEF\xBB\xBF" "A");
  Decoded d = encoding_decode_without_bom("\xFE\xFF", Encoding::windows_1252);
  EXPECT_EQ(d.text, "\xC3\xBE\xC3\xBF");
  EXPECT_FALSE(d.replaced);
}

TEST(Encoding, EmptyInputGivesEmptyTextInEveryEncoding) {
  for (const auto& [name, enc] : kByName) {
    // Holds for the replacement encoding too, although its non-empty input gives U+FFFD.
    Decoded d = encoding_decode("", enc);
    EXPECT_EQ(d.text, "") << name;
    EXPECT_FALSE(d.replaced) << name;
  }
}

// Output starts at the input's size; text that decodes to more must still
// come out whole.
TEST(Encoding, OutputLongerThanInput) {
  std::string bad(5000, '\xFF');
  Decoded d = encoding_decode(bad, Encoding::utf8);
  // An ASSERT, because substr(14997) throws on a shorter text. Each of the 5000 bad bytes becomes
  // a three-byte U+FFFD, so the last one starts at 14997.
  ASSERT_EQ(d.text.size(), 15000u);
  EXPECT_EQ(d.text.substr(14997), "\xEF\xBF\xBD");
  std::string high(3000, '\x80');
  // Byte 0x80 maps to U+F780, which takes three UTF-8 bytes, so 3000 bytes grow to 9000 without
  // any error.
  EXPECT_EQ(encoding_decode(high, Encoding::x_user_defined).text.size(), 9000u);
  std::string big5_pairs;
  for (int i = 0; i < 1000; ++i) big5_pairs += "\x88\x62";  // two code points of two bytes each
  EXPECT_EQ(encoding_decode(big5_pairs, Encoding::big5).text.size(), 4000u);
}
