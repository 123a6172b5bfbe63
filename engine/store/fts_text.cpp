#include "store/fts_text.h"

#include "store/base/text.h"

namespace orvane {

namespace {

bool is_cjk(uint32_t cp) {
  return (cp >= 0x3040 && cp <= 0x30FF) ||  // Hiragana, Katakana
         (cp >= 0x3400 && cp <= 0x4DBF) ||  // Extension A
         (cp >= 0x4E00 && cp <= 0x9FFF) ||  // Unified Ideographs
         (cp >= 0xF900 && cp <= 0xFAFF) ||  // Compatibility Ideographs
         (cp >= 0xAC00 && cp <= 0xD7AF) ||  // Hangul Syllables
         (cp >= 0x20000 && cp <= 0x2A6DF);  // Extension B
}

// The entry of the lenient decode that starts at byte i of text.
FtsCp decode_at(const std::string& text, size_t i) {
  const unsigned char b = static_cast<unsigned char>(text[i]);
  size_t len = 1;
  uint32_t mask = 0;
  if (b >= 0xF0) {
    len = 4;
    mask = 0x07;
  } else if (b >= 0xE0) {
    len = 3;
    mask = 0x0F;
  } else if (b >= 0xC0) {
    len = 2;
    mask = 0x1F;
  }
  bool whole = len > 1 && i + len <= text.size();
  for (size_t k = 1; whole && k < len; ++k)
    whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
  if (!whole) return {b, i, 1};
  uint32_t cp = b & mask;
  for (size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {cp, i, len};
}

// False when text cannot hold a CJK character: every one of them is
// encoded with a lead byte of 0xE3 or above (a three-byte lead below it
// decodes to at most U+2FFF), so most mail is passed over by one scan
// without being decoded.
bool may_hold_cjk(const std::string& text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0xE3) return true;
  return false;
}

bool has_cjk(const std::vector<FtsCp>& chars) {
  for (const FtsCp& c : chars) {
    if (is_cjk(c.cp)) return true;
  }
  return false;
}

// Index one past the CJK run that starts at k.
size_t cjk_run_end(const std::vector<FtsCp>& chars, size_t k) {
  while (k < chars.size() && is_cjk(chars[k].cp)) ++k;
  return k;
}

// Appends the bytes of chars[first..last] as they stand in text.
void append_span(std::string& out, const std::string& text, const std::vector<FtsCp>& chars,
                 size_t first, size_t last) {
  size_t begin = chars[first].offset;
  out.append(text, begin, chars[last].offset + chars[last].length - begin);
}

std::string span(const std::string& text, const std::vector<FtsCp>& chars, size_t first,
                 size_t last) {
  std::string out;
  append_span(out, text, chars, first, last);
  return out;
}

bool ends_in_ws(const std::string& s) {
  return !s.empty() && is_ascii_ws(static_cast<unsigned char>(s.back()));
}

// Query words are split at ASCII whitespace; NUL splits too, because FTS5
// reads its expression only up to the first NUL and would otherwise see an
// unterminated string.
bool is_query_separator(unsigned char c) { return c == 0 || is_ascii_ws(c); }

// Quoted phrases of one query word: the word itself, or for a word with CJK
// characters, each non-CJK run whole and each CJK run by its pairs (a lone
// character by itself).
void append_word_phrases(const std::string& word, std::vector<std::string>& phrases) {
  std::vector<FtsCp> chars = fts_decode_utf8(word);
  if (!has_cjk(chars)) {
    phrases.push_back(fts_quote(word));
    return;
  }
  size_t k = 0;
  while (k < chars.size()) {
    if (!is_cjk(chars[k].cp)) {
      size_t e = k;
      while (e < chars.size() && !is_cjk(chars[e].cp)) ++e;
      phrases.push_back(fts_quote(span(word, chars, k, e - 1)));
      k = e;
      continue;
    }
    size_t e = cjk_run_end(chars, k);
    if (e - k == 1) {
      phrases.push_back(fts_quote(span(word, chars, k, k)));
    } else {
      for (size_t j = k; j + 1 < e; ++j) phrases.push_back(fts_quote(span(word, chars, j, j + 1)));
    }
    k = e;
  }
}

}  // namespace

std::vector<FtsCp> fts_decode_utf8(const std::string& text) {
  std::vector<FtsCp> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i += out.back().length) out.push_back(decode_at(text, i));
  return out;
}

std::string fts_segment_text(const std::string& text) {
  if (!may_hold_cjk(text)) return text;
  std::string out;
  out.reserve(text.size() * 2);
  std::vector<FtsCp> run;  // the characters of the CJK run being copied
  size_t i = 0;
  while (i < text.size()) {
    FtsCp c = decode_at(text, i);
    if (!is_cjk(c.cp)) {
      out.append(text, i, c.length);
      i += c.length;
      continue;
    }
    run.clear();
    while (true) {
      run.push_back(c);
      i += c.length;
      if (i == text.size()) break;
      c = decode_at(text, i);
      if (!is_cjk(c.cp)) break;
    }
    // The tokenizer joins letters and digits that touch a run into one token
    // with it, so the run and everything appended to it stand apart.
    if (!out.empty() && !ends_in_ws(out)) out += ' ';
    append_span(out, text, run, 0, run.size() - 1);
    for (size_t j = 0; j < run.size(); ++j) {
      out += ' ';
      append_span(out, text, run, j, j);
    }
    for (size_t j = 0; j + 1 < run.size(); ++j) {
      out += ' ';
      append_span(out, text, run, j, j + 1);
    }
    if (i < text.size() && !is_ascii_ws(static_cast<unsigned char>(text[i]))) out += ' ';
  }
  return out;
}

std::string fts_quote(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

std::vector<std::string> fts_query_phrases(const std::string& query) {
  std::vector<std::string> phrases;
  size_t i = 0;
  while (i < query.size()) {
    if (is_query_separator(static_cast<unsigned char>(query[i]))) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < query.size() && !is_query_separator(static_cast<unsigned char>(query[e]))) ++e;
    append_word_phrases(query.substr(i, e - i), phrases);
    i = e;
  }
  return phrases;
}

std::string fts_build_query(const std::string& query) {
  std::string out;
  for (const std::string& p : fts_query_phrases(query)) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

}  // namespace orvane
