/*
 * Prepares values and finished lines for output. escape_text or one_line treats a value before its
 * line is put together; write_folded comes last, because both would alter the line breaks it adds.
 */
#include "dav/content_lines.h"

namespace orvane {

namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where a physical line starting at start ends when at most width bytes
// fit: moved back to the start of a UTF-8 sequence the cut would split.
size_t fold_cut(const std::string& line, size_t start, size_t width) {
  size_t cut = start + width;
  if (cut >= line.size()) return line.size();
  // Steps back at most three bytes, the most continuation bytes a UTF-8 sequence has. With start
  // 0, width 75 and a three-byte character at 74, the cut moves from 75 to 74.
  size_t back = cut;
  while (back > start && cut - back < 3 && is_continuation_byte(line[back])) --back;
  bool splits_sequence = back > start && back < cut && static_cast<unsigned char>(line[back]) >= 0xC0;
  return splits_sequence ? back : cut;
}

}  // namespace

void write_folded(std::string& out, const std::string& line, size_t first_width,
                  size_t next_width) {
  size_t pos = fold_cut(line, 0, first_width);
  out.append(line, 0, pos);
  out += "\r\n";
  // next_width must be at least 1, or pos would not advance. An empty line skips the loop and
  // gives a bare CR LF.
  while (pos < line.size()) {
    size_t end = fold_cut(line, pos, next_width);
    out += ' ';
    out.append(line, pos, end - pos);
    out += "\r\n";
    pos = end;
  }
}

std::string escape_text(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\r':
        // CR LF counts as one break, so its LF is skipped here.
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      case ',': out += "\\,"; break;
      case ';': out += "\\;"; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

std::string one_line(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace orvane
