#include "html/to_text.h"

#include <cstring>
#include <iterator>

#include "html/entities.h"

namespace orvane_html {
namespace {

constexpr std::size_t npos = std::string_view::npos;

// Tags that end a line of text, opening and closing alike.
constexpr std::string_view kBlock[] = {"br",         "p",       "div",     "tr",     "li",     "table",
                                       "blockquote", "section", "article", "header", "footer", "h1",
                                       "h2",         "h3",      "h4",      "h5",     "h6"};
static_assert(std::size(kBlock) == 17);

// Elements whose whole content is left out of the text.
constexpr std::string_view kSkipped[] = {"style", "script", "head", "noscript", "template", "title"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; }

// True when s holds the lower-case `name` at pos, in any letter case.
bool matches_ci(std::string_view s, std::size_t pos, std::string_view name) {
  if (pos > s.size() || s.size() - pos < name.size()) return false;
  for (std::size_t k = 0; k < name.size(); ++k) {
    if (ascii_lower(s[pos + k]) != name[k]) return false;
  }
  return true;
}

// Tag names end at one of these bytes or at the end of the input.
bool is_tag_delimiter_at(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return true;
  char c = s[pos];
  return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>';
}

bool tag_name_at(std::string_view s, std::size_t pos, std::string_view name) {
  return matches_ci(s, pos, name) && is_tag_delimiter_at(s, pos + name.size());
}

std::size_t find_ci(std::string_view s, std::string_view needle, std::size_t from) {
  for (std::size_t p = from; p < s.size(); ++p) {
    if (matches_ci(s, p, needle)) return p;
  }
  return npos;
}

// Position past the end of a skipped element whose name starts at j, or npos
// when its closing tag is missing.
std::size_t skipped_element_end(std::string_view s, std::size_t j, std::string_view name) {
  std::string closing = "</" + std::string(name);
  std::size_t close = find_ci(s, closing, j);
  if (close == npos) return npos;
  std::size_t gt = s.find('>', close);
  return gt == npos ? npos : gt + 1;
}

bool is_block_tag(std::string_view s, std::size_t j) {
  for (std::string_view name : kBlock) {
    if (tag_name_at(s, j, name)) return true;
    if (j < s.size() && s[j] == '/' && tag_name_at(s, j + 1, name)) return true;
  }
  return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Only "<" followed by a letter, "/", "!" or "?" opens markup; any other "<"
// ("a < b", "<3") is text, as browsers read it.
bool opens_markup(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return false;
  char c = s[i + 1];
  return is_ascii_alpha(c) || c == '/' || c == '!' || c == '?';
}

}  // namespace

std::size_t tag_end(std::string_view s, std::size_t j) {
  char quote = 0;
  for (std::size_t p = j; p < s.size(); ++p) {
    char c = s[p];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return p + 1;
    }
  }
  return npos;
}

std::string to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  const std::size_t n = html.size();
  while (i < n) {
    if (html[i] != '<' || !opens_markup(html, i)) {
      // Copy the run up to the next "<" at once.
      const void* lt = std::memchr(html.data() + i + 1, '<', n - i - 1);
      std::size_t end = lt ? std::size_t(static_cast<const char*>(lt) - html.data()) : n;
      out.append(html, i, end - i);
      i = end;
      continue;
    }
    if (html.substr(i, 4) == "<!--") {
      std::size_t end = html.find("-->", i + 4);
      if (end == npos) break;
      i = end + 3;
      continue;
    }
    const std::size_t j = i + 1;
    std::size_t next = npos;
    bool skipped = false;
    for (std::string_view name : kSkipped) {
      if (tag_name_at(html, j, name)) {
        next = skipped_element_end(html, j, name);
        skipped = true;
        break;
      }
    }
    if (!skipped) {
      if (is_block_tag(html, j)) out += '\n';
      next = tag_end(html, j);
    }
    if (next == npos) break;
    i = next;
  }
  return decode_entities(out);
}

std::string fold_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_space = false;
  int pending_breaks = 0;
  for (char c : s) {
    switch (c) {
      case ' ':
      case '\t':
      case '\v':
      case '\f':
        if (!out.empty() && pending_breaks == 0) pending_space = true;
        break;
      case '\n':
        pending_space = false;
        if (!out.empty() && pending_breaks < 2) ++pending_breaks;
        break;
      case '\r':
        break;
      default:
        if (pending_breaks > 0) {
          out.append(std::size_t(pending_breaks), '\n');
        } else if (pending_space) {
          out += ' ';
        }
        pending_space = false;
        pending_breaks = 0;
        out += c;
    }
  }
  return out;
}

}  // namespace orvane_html
