/*
 * Checks how text is prepared for an FTS5 index whose tokenizer does not split Chinese, Japanese
 * or Korean runs into words. Stored text goes through fts_segment_text, which adds single
 * characters and pairs, and a user's query goes through fts_build_query, which asks for those same
 * pieces. The first tests pin each function on its own. The FtsTable tests then join both halves
 * on a real in-memory table, since a change to one side alone can make text unfindable.
 */
#include "store/fts_text.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>

namespace orvane {
namespace {

struct Case {
  std::string in, out;
};

// Every input byte belongs to exactly one entry: offsets follow on from the lengths, which add up
// to the size of the text. A byte that starts no complete sequence becomes an entry of length 1
// with its own value as the code point.
TEST(FtsDecodeUtf8, EntriesTileTheText) {
  struct Decoded {
    std::string in;
    std::vector<uint32_t> cps;
    std::vector<size_t> lengths;
  } cases[] = {
      {"", {}, {}},
      {"a\x7F", {'a', 0x7F}, {1, 1}},
      {"\xE4\xB8\xAD", {0x4E2D}, {3}},
      {"\xF0\xA0\x80\x80", {0x20000}, {4}},
      {"\x80\xBF", {0x80, 0xBF}, {1, 1}},           // stray continuation bytes
      {"\xE4\xB8", {0xE4, 0xB8}, {1, 1}},           // cut at the end
      {"\xE4x\xAD", {0xE4, 'x', 0xAD}, {1, 1, 1}},  // cut by an ASCII byte
      {"\xC0\xAF", {0x2F}, {2}},                    // overlong, decoded as it stands
      {"\xED\xA0\x80", {0xD800}, {3}},              // surrogate, decoded as it stands
      {"\xF8\x88\x80\x80", {0x8000}, {4}},          // 0xF8 taken as a four-byte lead
  };
  for (const Decoded& c : cases) {
    std::vector<FtsCp> got = fts_decode_utf8(c.in);
    ASSERT_EQ(got.size(), c.cps.size()) << testing::PrintToString(c.in);
    size_t offset = 0;
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_EQ(got[k].cp, c.cps[k]) << testing::PrintToString(c.in) << " #" << k;
      EXPECT_EQ(got[k].length, c.lengths[k]) << testing::PrintToString(c.in) << " #" << k;
      EXPECT_EQ(got[k].offset, offset) << testing::PrintToString(c.in) << " #" << k;
      offset += got[k].length;
    }
    EXPECT_EQ(offset, c.in.size());
  }
}

// A CJK run is written whole, then as single characters, then as overlapping pairs: three
// characters give 1 + 3 + 2 pieces. A run of one has no pair and so appears twice. A space is
// added only where a run touches other text, so existing spaces and the newline are not doubled.
TEST(FtsSegmentText, RunsStandApartWithUnigramsAndPairs) {
  const Case cases[] = {
      {"", ""},
      {"plain latin text, unchanged", "plain latin text, unchanged"},
      {"日本語", "日本語 日 本 語 日本 本語"},
      {"中", "中 中"},
      {"abc中文def", "abc 中文 中 文 中文 def"},
      {"hello 中文 world", "hello 中文 中 文 中文 world"},
      {"中文\n", "中文 中 文 中文\n"},
      {"请在2024年3月1日前回复",
       "请在 请 在 请在 2024 年 年 3 月 月 1 日前回复 日 前 回 复 日前 前回 回复"},
      {"中文。", "中文 中 文 中文 。"},                           // U+3002 is no CJK character
      {"안녕", "안녕 안 녕 안녕"},                                // Hangul syllables
      {"カナ", "カナ カ ナ カナ"},                                // katakana
      {"\xF0\xA0\x80\x80", "\xF0\xA0\x80\x80 \xF0\xA0\x80\x80"},  // Extension B
      {"ＡＢ", "ＡＢ"},                                           // full-width Latin
      {"\xE1\x84\x80", "\xE1\x84\x80"},                           // Hangul Jamo
      {"\xE4\xB8", "\xE4\xB8"},                                   // cut character, copied unchanged
      {"\xE4\xB8中", "\xE4\xB8 中 中"},
      {"\xE2\xBF\xBF", "\xE2\xBF\xBF"},                          // U+2FFF, below every CJK block
      {"\xE3\x81\x80", "\xE3\x81\x80 \xE3\x81\x80"},              // U+3040, the first hiragana
      {"a\xF0\x84\xB8\xAD" "z", "a \xF0\x84\xB8\xAD \xF0\x84\xB8\xAD z"},  // an overlong 中
      {"é中", "é 中 中"},
      {"中文", "中文 中 文 中文"},                                 // a run that ends the text
  };
  for (const Case& c : cases) EXPECT_EQ(fts_segment_text(c.in), c.out) << c.in;
}

// Inside a quoted FTS5 string the only special character is the quote itself, which is escaped by
// doubling; operators such as * and : lose their meaning.
TEST(FtsQuote, DoublesQuotes) {
  const Case cases[] = {
      {"", "\"\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"a*b(c):^", "\"a*b(c):^\""},
  };
  for (const Case& c : cases) EXPECT_EQ(fts_quote(c.in), c.out) << c.in;
}

// Words end at whitespace, at NUL and where CJK meets other text. A run of two or more turns into
// its overlapping pairs, so three characters give two phrases, and a lone character stays single.
// FTS5 joins phrases that stand side by side with an implicit AND.
TEST(FtsBuildQuery, FlatListOfQuotedPhrases) {
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f ", ""},
      {"hello world", "\"hello\" \"world\""},
      {"hello OR world", "\"hello\" \"OR\" \"world\""},
      {"  spaced\t\tout  ", "\"spaced\" \"out\""},
      {"中", "\"中\""},
      {"中文", "\"中文\""},
      {"中文字", "\"中文\" \"文字\""},
      {"abc中文", "\"abc\" \"中文\""},
      {"hello 中文", "\"hello\" \"中文\""},
      {"2024年3月", "\"2024\" \"年\" \"3\" \"月\""},
      {"中文!", "\"中文\" \"!\""},
      {"!!!", "\"!!!\""},
      {"say\"hi\"", "\"say\"\"hi\"\"\""},
      {std::string("a\0b", 3), "\"a\" \"b\""},  // NUL separates words
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fts_build_query(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// The same table shape as the store's message index.
class FtsTable : public testing::Test {
 protected:
  void SetUp() override {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    db_.reset(raw);
    ASSERT_EQ(sqlite3_exec(db_.get(),
                           "CREATE VIRTUAL TABLE msg_fts USING fts5(message_id UNINDEXED, subject, "
                           "from_addr, to_addrs, body_text, tokenize='unicode61')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }

  void add(const std::string& id, const std::string& body) {
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_.get(),
                                 "INSERT INTO msg_fts(message_id,subject,from_addr,to_addrs,"
                                 "body_text) VALUES(?,'','','',?)",
                                 -1, &st, nullptr),
              SQLITE_OK);
    // Segmented just as a search expects. Without the added spaces the tokenizer would take
    // abc中文def as one token, and neither abc nor 中文 would match.
    std::string seg = fts_segment_text(body);
    // SQLITE_TRANSIENT makes SQLite take its own copy of the text. The explicit byte length keeps
    // text after a NUL from being lost.
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, seg.data(), static_cast<int>(seg.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
  }

  // Ids matching the built expression, bound with its byte length as the
  // store does; the FTS5 error text, if any, goes to *error.
  std::vector<std::string> search(const std::string& query, std::string* error) {
    std::vector<std::string> ids;
    std::string expr = fts_build_query(query);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_.get(),
                       "SELECT message_id FROM msg_fts WHERE msg_fts MATCH ? ORDER BY message_id",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, expr.data(), static_cast<int>(expr.size()), SQLITE_TRANSIENT);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    error->clear();
    // The loop ends on any result but a row, and only SQLITE_DONE means success. The message is
    // read before the statement is finalized, as later calls on the connection may replace it.
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db_.get());
    sqlite3_finalize(st);
    return ids;
  }

  // Closes the database when the fixture ends. sqlite3_close refuses while statements are open, so
  // add and search finalize theirs.
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

TEST_F(FtsTable, SegmentedTextIsFoundByBuiltQueries) {
  struct Find {
    std::string text, query;
    bool found;
  } cases[] = {
      {"abc中文def", "中文", true},
      {"abc中文def", "中", true},
      {"abc中文def", "abc中文", true},
      {"abc中文def", "中文def", true},
      {"abc中文def", "abc", true},
      {"abc中文def", "def", true},
      {"abc中文def", "文字", false},
      {"请在2024年3月1日前回复", "年", true},
      {"请在2024年3月1日前回复", "2024年", true},
      {"请在2024年3月1日前回复", "3月1日", true},
      {"请在2024年3月1日前回复", "回复", true},
      {"请在2024年3月1日前回复", "日前回复", true},
      {"请在2024年3月1日前回复", "回前", false},
      {"日本語", "本語", true},
      {"日本語", "日本語", true},
      {"日本語", "語", true},
      {"日本語", "本日", false},
      {"안녕하세요", "하세", true},
      {"hello world", "hello !!!", true},
      {"hello world", "!!! hello", true},
      {"hello world", "HELLO", true},
      {"hello world", "hello OR world", false},  // OR is a word to find, not an operator
      {"hello or world", "hello OR world", true},
      {"你好，中文世界", "中文!", true},  // a token-less phrase does not narrow
      {"你好，中文世界", "中文 !!!", true},
      {"你好，中文世界", "中文，", true},
      {"你好，中文世界", "你好中文", false},
  };
  for (const Find& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.query);
    // The table is emptied for each case, so a hit can only come from this case's text. The filler
    // row m2 shows that a query does not simply match everything.
    ASSERT_EQ(sqlite3_exec(db_.get(), "DELETE FROM msg_fts", nullptr, nullptr, nullptr), SQLITE_OK);
    add("m1", c.text);
    add("m2", "unrelated filler 無関係");
    std::string error;
    std::vector<std::string> ids = search(c.query, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ids, c.found ? std::vector<std::string>{"m1"} : std::vector<std::string>{});
  }
}

TEST_F(FtsTable, NoUserTextRaisesAnFtsError) {
  add("m1", "hello world 中文 near and or not");
  add("m2", "!!! * ( ) \" 。");
  // The tokenizer finds no token in these, so they match nothing, not even m2, which holds some of
  // the same characters.
  const std::string punctuation_only[] = {
      "!!!", "*", "\"", "(", ") (", "。。。", "，", "\"\"\"", "- + ^ :", "!!! ???",
  };
  for (const std::string& q : punctuation_only) {
    std::string error;
    EXPECT_TRUE(search(q, &error).empty()) << q;
    EXPECT_EQ(error, "") << q;
  }

  std::string many_words, long_cjk;
  // These make 2000 phrases and, from 1000 characters, 999 pairs, so length alone must not raise
  // an error either.
  for (int i = 0; i < 2000; ++i) many_words += "w" + std::to_string(i) + " ";
  for (int i = 0; i < 500; ++i) long_cjk += "中文";
  // Only the absence of an error is checked here, not what is found. The explicit lengths keep the
  // NUL bytes: 中, NUL and 文 take 3 + 1 + 3 = 7 bytes.
  const std::string odd[] = {
      "hello OR world",
      "hello AND",
      "NOT hello",
      "NEAR(",
      "\"unbalanced",
      "un\"bal\"anced\"",
      "NEAR(hello world)",
      "hello*",
      "^hello",
      "body_text:hello",
      "{subject}: x",
      "(hello",
      std::string("hel\0lo", 6),
      std::string("中\0文", 7),
      "\xFF\xFE hello",
      "\xE4\xB8",
      many_words,
      long_cjk,
  };
  for (const std::string& q : odd) {
    std::string error;
    search(q, &error);
    EXPECT_EQ(error, "") << testing::PrintToString(q.substr(0, 40));
  }
}

}  // namespace
}  // namespace orvane
