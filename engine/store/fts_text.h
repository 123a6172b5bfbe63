#pragma once
// Full-text helpers for the FTS5 tables (unicode61 tokenizer): segmentation
// that makes single Chinese, Japanese and Korean characters and character
// pairs searchable, and a builder that turns user text into a safe MATCH
// expression.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

// One decoded character of a UTF-8 text. A byte that starts no sequence is an
// entry of its own with the byte's value as cp and length 1.
struct FtsCp {
  uint32_t cp = 0;
  size_t offset = 0;
  size_t length = 0;
};

// Lenient decode whose entries tile the text exactly (overlong forms,
// surrogates and values above U+10FFFF are decoded as they stand).
std::vector<FtsCp> fts_decode_utf8(const std::string& text);

// Text to store in an FTS column. Text without CJK characters comes back
// unchanged; each CJK run is set apart by spaces and followed by its single
// characters and its adjacent pairs, each a token of its own.
std::string fts_segment_text(const std::string& text);

// text as one FTS5 string: in double quotes, inner double quotes doubled.
std::string fts_quote(const std::string& text);

// MATCH expression for a user query: a space-separated list of quoted
// phrases (FTS5 reads it as AND, and drops phrases that hold no token), one
// per word, with each CJK run looked up by its character pairs. Empty when
// the query holds no word. No user text can make it a syntax error.
std::string fts_build_query(const std::string& query);

// The phrases of fts_build_query's expression, in order: one lookup each.
std::vector<std::string> fts_query_phrases(const std::string& query);

}  // namespace orvane
