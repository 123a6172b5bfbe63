/*
 * Checks how outgoing header text is folded, encoded and quoted. Folded lines are split by
 * physical_lines to measure each one and joined again by unfolded to compare them with the input,
 * so both the length limit and the content are held. Encoded words go through the library's own
 * MIME parser, which must read back the text that went in.
 */
#include "message/outgoing_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "exports/orvane_ffi.h"
#include "store/base/json_util.h"
#include "store/base/utf8.h"

namespace orvane {
namespace {

// What a reader makes of a folded line: a line break and the blanks after
// it become one space.
std::string unfolded(const std::string& folded) {
  std::string out;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 2, "\r\n") == 0) {
      i += 2;
      while (i < folded.size() && (folded[i] == ' ' || folded[i] == '\t')) ++i;
      out += ' ';
      // i is already at the next character to copy, and the loop's ++i would skip it.
      --i;
      continue;
    }
    out += folded[i];
  }
  return out;
}

std::string without_blanks(std::string s) {
  std::erase(s, ' ');
  return s;
}

std::vector<std::string> physical_lines(const std::string& folded) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = folded.find("\r\n"); at != std::string::npos; at = folded.find("\r\n", start)) {
    lines.push_back(folded.substr(start, at - start));
    start = at + 2;
  }
  lines.push_back(folded.substr(start));
  return lines;
}

TEST(FoldHeaderLine, LinesWithinTheLimitStayAsTheyAre) {
  // The last two are 998 bytes long, the field name and its blank included in the second: 4 + 994.
  for (const std::string& line : {std::string("Subject: hi"), std::string(998, 'x'),
                                  "To: " + std::string(994, 'a')}) {
    EXPECT_EQ(fold_header_line(line), line);
  }
}

TEST(FoldHeaderLine, FoldsOnlyWhereALineWouldPassTheLimit) {
  std::string word(400, 'w');
  struct Case {
    const char* name;
    std::string line;
    bool lossless;  // unfolding gives the line back
  };
  const Case cases[] = {
      {"words", "Subject: " + word + " " + word + " " + word + " " + word, true},
      {"double blanks", "Subject: " + word + "  " + word + "   " + word, true},
      {"blank and tab", "Subject: " + word + " \t" + word + " " + word, true},
      {"one long run", "Cc: " + std::string(2500, 'c'), false},
      {"a run of multi-byte characters", "Cc: " + [] {
         std::string s;
         for (int i = 0; i < 700; ++i) s += "中";
         return s;
       }(),
       false},
      {"a long run after a word", "To: short " + std::string(1500, 'r') + " tail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folded = fold_header_line(c.line);
    std::vector<std::string> lines = physical_lines(folded);
    EXPECT_GT(lines.size(), 1u);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_LE(lines[i].size(), kMaxHeaderLine);
      // A cut inside one of the 700 three-byte characters would show here, since sanitising
      // changes the broken ends.
      EXPECT_EQ(utf8_sanitized(lines[i]), lines[i]) << "a character cut at line " << i;
      if (i > 0) {
        // Without a leading blank a reader would take the line for a new header field.
        EXPECT_EQ(lines[i][0], ' ');
      }
    }
    if (c.lossless) {
      // In the double blanks row the break falls in the run of three, since the third word would
      // bring the line to 1214 bytes. Only one blank may go into the break and the other two must
      // stay before it, as unfolded turns a break into one space.
      EXPECT_EQ(unfolded(folded), c.line);
    } else {
      // A break inside a run adds a blank there, and nothing else changes.
      EXPECT_EQ(without_blanks(unfolded(folded)), without_blanks(c.line));
    }
  }
  // Greedy: the first fold is at the last blank within the limit.
  std::string line = "Subject: " + std::string(980, 'a') + " bb " + std::string(50, 'c');
  EXPECT_EQ(physical_lines(fold_header_line(line))[0], "Subject: " + std::string(980, 'a') + " bb");
}

TEST(EncodedWords, ShortWordsOnCharacterBoundaries) {
  std::string text;
  // One round is 1 + 3 + 4 = 8 bytes, so a word filled to 45 bytes would cut the sixth emoji after
  // its first byte.
  for (int i = 0; i < 40; ++i) text += "a中😀";
  text += "\xFF";  // a stray byte is carried as one byte
  std::string words = encoded_words(text);
  size_t start = 0;
  while (start < words.size()) {
    size_t end = words.find(' ', start);
    if (end == std::string::npos) end = words.size();
    std::string word = words.substr(start, end - start);
    // The markers take 12 of the 75 characters, which leaves 60 for whole base64 groups, or 45
    // bytes of text.
    EXPECT_LE(word.size(), 75u);
    ASSERT_THAT(word, testing::StartsWith("=?UTF-8?B?"));
    ASSERT_THAT(word, testing::EndsWith("?="));
    start = end + 1;
  }
  EXPECT_EQ(words.find("  "), std::string::npos);
  std::string mime = "Subject: " + words + "\r\n\r\n";
  uint8_t* out = nullptr;
  size_t len = 0;
  ASSERT_EQ(orvane_mime_parse(reinterpret_cast<const uint8_t*>(mime.data()), mime.size(), 0, &out, &len),
            ORVANE_OK);
  json digest = json::parse(std::string(reinterpret_cast<char*>(out), len));
  orvane_free_buffer(out, len);
  // Reading drops the blanks between the words, and the stray FF comes back replaced, hence the
  // sanitised text.
  EXPECT_EQ(digest["subject"], utf8_sanitized(text));
  EXPECT_EQ(encoded_words("abc"), "=?UTF-8?B?YWJj?=");
  EXPECT_EQ(encoded_words(""), "");
}

// Encoding goes before quoting: Doe, Zoë is encoded whole, comma included, without quotes. The
// last row is 48 bytes against the 45 a word holds, so its last character gets a word of its own.
TEST(DisplayPhrase, QuotesSpecialsEncodesTheRest) {
  struct Case {
    const char* name;
    const char* phrase;
  };
  const Case cases[] = {
      {"John Doe", "John Doe"},
      {"Doe, John", "\"Doe, John\""},
      {"J. Doe", "\"J. Doe\""},
      {"a \"b\" \\c", "\"a \\\"b\\\" \\\\c\""},
      {"<x@y>", "\"<x@y>\""},
      // Looks encoded: encoded itself, so that no reader, strict or not,
      // decodes it into another name (quotes do not stop every reader).
      {"=?UTF-8?B?SGk=?=", "=?UTF-8?B?PT9VVEYtOD9CP1NHaz0/PQ==?="},
      {"Lee =?utf-8?q?Ann?=", "=?UTF-8?B?TGVlID0/dXRmLTg/cT9Bbm4/PQ==?="},
      {"Zoë", "=?UTF-8?B?Wm/Dqw==?="},
      {"Doe, Zoë", "=?UTF-8?B?RG9lLCBab8Or?="},
      // 16 characters of 3 bytes: more than one word of 75 characters holds.
      {"北京市海淀区中关村科技园区市场部",
       "=?UTF-8?B?5YyX5Lqs5biC5rW35reA5Yy65Lit5YWz5p2R56eR5oqA5Zut5Yy65biC5Zy6?= =?UTF-8?B?6YOo?="},
  };
  for (const Case& c : cases) EXPECT_EQ(display_phrase(c.name), c.phrase) << c.name;
}

// A lone CR or LF has to go as well as a pair, since either could end the header line early.
TEST(WithoutCrlf, RemovesEveryBreak) {
  EXPECT_EQ(without_crlf("a\r\nb\rc\nd"), "abcd");
  EXPECT_EQ(quoted_string("a\"b\\"), "\"a\\\"b\\\\\"");
}

}  // namespace
}  // namespace orvane
