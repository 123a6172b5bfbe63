#include "mime/parser.h"

#include <cstring>

#include "mime/params.h"

namespace orvane_mime {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Field names are printable ASCII without the colon (RFC 5322 ftext); 8-bit
// bytes are let in too, so that one misspelt name does not turn the rest of
// the header block into body text.
bool is_name_char(char c) {
  auto b = static_cast<unsigned char>(c);
  return b > ' ' && b != 0x7F && c != ':';
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }

// One line of the raw message: [start, content_end) without its line break,
// next is the start of the following line.
struct Line {
  std::size_t start, content_end, next;
};

Line line_at(std::string_view raw, std::size_t start) {
  const void* lf = std::memchr(raw.data() + start, '\n', raw.size() - start);
  std::size_t end = lf ? std::size_t(static_cast<const char*>(lf) - raw.data()) : raw.size();
  std::size_t next = lf ? end + 1 : end;
  if (end > start && raw[end - 1] == '\r') --end;
  return {start, end, next};
}

// An open multipart whose delimiter lines the scan looks for.
struct Frame {
  std::size_t part;
  std::string boundary;  // a copy: parts move while the vector grows
  std::size_t open_child = npos;  // the child whose body runs until the next delimiter
};

struct Delimiter {
  std::size_t frame;  // index into the frame stack
  bool close;
};

// Whether the line is "--boundary" or "--boundary--" (trailing blanks
// allowed) of an open multipart; the innermost one wins. A boundary that is
// a prefix of another is told apart by what follows it on the line.
std::optional<Delimiter> delimiter_of(std::string_view raw, const Line& line,
                                      const std::vector<Frame>& frames) {
  std::string_view text = raw.substr(line.start, line.content_end - line.start);
  if (text.size() < 2 || text[0] != '-' || text[1] != '-') return std::nullopt;
  text.remove_prefix(2);
  for (std::size_t i = frames.size(); i-- > 0;) {
    std::string_view b = frames[i].boundary;
    if (text.substr(0, b.size()) != b) continue;
    std::string_view rest = text.substr(b.size());
    bool close = rest.substr(0, 2) == "--";
    if (close) rest.remove_prefix(2);
    bool only_blanks = true;
    for (char c : rest) only_blanks = only_blanks && is_blank(c);
    if (only_blanks) return Delimiter{i, close};
  }
  return std::nullopt;
}

// Skips blanks, line breaks and (nested) comments.
std::size_t skip_cfws(std::string_view v, std::size_t i) {
  while (i < v.size()) {
    if (is_space(v[i])) {
      ++i;
    } else if (v[i] == '(') {
      std::size_t depth = 0;
      for (; i < v.size(); ++i) {
        if (v[i] == '\\') {
          ++i;
        } else if (v[i] == '(') {
          ++depth;
        } else if (v[i] == ')' && --depth == 0) {
          ++i;
          break;
        }
      }
    } else {
      break;
    }
  }
  return i;
}

std::string_view token_at(std::string_view v, std::size_t& i, std::string_view stops) {
  std::size_t start = i;
  while (i < v.size() && !is_space(v[i]) && v[i] != '(' && stops.find(v[i]) == npos) ++i;
  return v.substr(start, i - start);
}

std::string_view trim_spaces(std::string_view v) {
  while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
  return v;
}

// Value of a plain (non-RFC 2231) parameter of a Content-Type value, first
// occurrence, quotes and backslash escapes removed.
std::string simple_param(std::string_view v, std::string_view name) {
  std::size_t i = v.find(';');
  while (i != npos && i < v.size()) {
    ++i;
    std::size_t eq = v.find_first_of("=;", i);
    if (eq == npos) break;
    if (v[eq] == ';') {
      i = eq;
      continue;
    }
    bool wanted = ascii_iequals(trim_spaces(v.substr(i, eq - i)), name);
    i = skip_cfws(v, eq + 1);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      for (++i; i < v.size() && v[i] != '"'; ++i) {
        if (v[i] == '\\' && i + 1 < v.size()) ++i;
        value += v[i];
      }
      i = v.find(';', i);
    } else {
      value = token_at(v, i, ";");
      i = v.find(';', i);
    }
    if (wanted) return value;
  }
  return {};
}

void read_content_type(std::string_view v, MimePart& part) {
  std::size_t i = skip_cfws(v, 0);
  std::string_view type = token_at(v, i, "/;");
  if (type.empty()) return;
  part.type = type;
  i = skip_cfws(v, i);
  if (i < v.size() && v[i] == '/') {
    i = skip_cfws(v, i + 1);
    part.subtype = token_at(v, i, ";");
  }
  part.boundary = simple_param(v, "boundary");
  // Some mailers write the boundary only in RFC 2231 form ("boundary*=").
  if (part.boundary.empty()) part.boundary = param_value(v, "boundary").value_or("");
  part.charset = simple_param(v, "charset");
}

std::string_view first_token(std::string_view v) {
  std::size_t i = skip_cfws(v, 0);
  return token_at(v, i, ";");
}

class Parser {
 public:
  explicit Parser(std::string_view raw) { msg_.raw = raw; }

  MimeMessage run() {
    std::size_t pos = 0;
    if (raw().substr(0, 5) == "From ") pos = line_at(raw(), 0).next;
    std::size_t root = read_part(pos);
    if (!open_multipart(root)) {
      msg_.parts[root].body_end = raw().size();
      return std::move(msg_);
    }
    std::size_t scan = msg_.parts[root].body_start;
    while (!frames_.empty()) scan = step(scan);
    return std::move(msg_);
  }

 private:
  std::string_view raw() const { return msg_.raw; }

  // Reads the header block at pos into a new part and returns its index. The
  // block ends at an empty line, at a line that is no header field (the body
  // then starts on that line) or at a delimiter of an open multipart.
  std::size_t read_part(std::size_t pos) {
    MimePart part;
    part.fields_begin = msg_.fields.size();
    std::size_t body = raw().size();
    while (pos < raw().size()) {
      Line line = line_at(raw(), pos);
      if (line.content_end == line.start) {
        body = line.next;
        break;
      }
      char first = raw()[pos];
      if (is_blank(first) && msg_.fields.size() > part.fields_begin) {
        msg_.fields.back().value_end = line.content_end;
        msg_.fields.back().end = line.next;
        pos = line.next;
        continue;
      }
      if (first == '-' && delimiter_of(raw(), line, frames_)) {
        body = pos;
        break;
      }
      std::size_t q = pos;
      while (q < line.content_end && is_name_char(raw()[q])) ++q;
      std::size_t name_end = q;
      while (q < line.content_end && is_blank(raw()[q])) ++q;
      if (name_end == pos || q == line.content_end || raw()[q] != ':') {
        body = pos;
        break;
      }
      msg_.fields.push_back({raw().substr(pos, name_end - pos), pos, q + 1, line.content_end, line.next});
      pos = line.next;
    }
    part.fields_end = msg_.fields.size();
    part.body_start = body;
    part.body_end = body;
    classify(part);
    msg_.parts.push_back(std::move(part));
    return msg_.parts.size() - 1;
  }

  void classify(MimePart& part) {
    if (auto v = mime_field_value(msg_, part, "content-type")) read_content_type(*v, part);
    if (auto v = mime_field_value(msg_, part, "content-disposition")) part.disposition = first_token(*v);
    if (auto v = mime_field_value(msg_, part, "content-id")) part.content_id = *v;
    if (auto v = mime_field_value(msg_, part, "content-transfer-encoding")) {
      std::string_view cte = first_token(*v);
      if (ascii_iequals(cte, "base64")) part.encoding = TransferEncoding::base64;
      if (ascii_iequals(cte, "quoted-printable")) part.encoding = TransferEncoding::quoted_printable;
    }
  }

  // Starts scanning a multipart's body for its delimiters, unless it has no
  // boundary or is nested too deep (then it stays a leaf).
  bool open_multipart(std::size_t index) {
    MimePart& part = msg_.parts[index];
    if (!mime_is_multipart(part) || part.boundary.empty()) return false;
    if (frames_.size() >= kMaxNesting) {
      part.children_dropped = true;
      return false;
    }
    frames_.push_back({index, part.boundary});
    return true;
  }

  void end_body(std::size_t part, std::size_t end) {
    MimePart& p = msg_.parts[part];
    p.body_end = end < p.body_start ? p.body_start : end;
  }

  // Finds the next delimiter line from scan on and acts on it; returns where
  // scanning goes on.
  std::size_t step(std::size_t scan) {
    std::size_t pos = scan;
    std::optional<Delimiter> found;
    Line line{};
    while (pos < raw().size()) {
      line = line_at(raw(), pos);
      if (raw()[pos] == '-' && (found = delimiter_of(raw(), line, frames_))) break;
      pos = line.next;
    }
    if (!found) {  // no close delimiter: everything open runs to the end
      for (const Frame& f : frames_) {
        if (f.open_child != npos) end_body(f.open_child, raw().size());
        end_body(f.part, raw().size());
      }
      frames_.clear();
      return raw().size();
    }
    // The line break before a delimiter belongs to the delimiter.
    std::size_t content_end = pos;
    if (content_end > scan && raw()[content_end - 1] == '\n') --content_end;
    if (content_end > scan && raw()[content_end - 1] == '\r') --content_end;

    // An outer delimiter closes every multipart opened inside it.
    while (frames_.size() > found->frame + 1) {
      const Frame& f = frames_.back();
      if (f.open_child != npos) end_body(f.open_child, content_end);
      end_body(f.part, content_end);
      frames_.pop_back();
    }
    Frame& frame = frames_.back();
    if (frame.open_child != npos) end_body(frame.open_child, content_end);
    frame.open_child = npos;
    if (found->close) {
      // The epilogue belongs to the multipart, whose body ends at the
      // parent's next delimiter (the root's at the end of the message).
      if (frames_.size() == 1) end_body(frame.part, raw().size());
      frames_.pop_back();
      return line.next;
    }
    if (msg_.parts.size() >= kMaxParts) {  // skip this part's content
      msg_.parts[frame.part].children_dropped = true;
      return line.next;
    }
    std::size_t child = read_part(line.next);
    msg_.parts[frame.part].children.push_back(child);
    frame.open_child = child;
    open_multipart(child);
    return msg_.parts[child].body_start;
  }

  MimeMessage msg_;
  std::vector<Frame> frames_;
};

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool mime_is_multipart(const MimePart& part) { return ascii_iequals(part.type, "multipart"); }

std::optional<std::string_view> mime_field_value(const MimeMessage& msg, const MimePart& part,
                                                 std::string_view name) {
  for (std::size_t i = part.fields_begin; i < part.fields_end; ++i) {
    const HeaderField& f = msg.fields[i];
    if (ascii_iequals(f.name, name)) return msg.raw.substr(f.value_start, f.value_end - f.value_start);
  }
  return std::nullopt;
}

std::optional<MimeMessage> mime_parse(std::string_view raw) {
  if (raw.size() >= kMaxInput) return std::nullopt;
  return Parser(raw).run();
}

}  // namespace orvane_mime
