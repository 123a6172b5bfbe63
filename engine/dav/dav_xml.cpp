#include "dav/dav_xml.h"

#include <cstdint>
#include <string_view>

#include "store/base/text.h"
#include "store/base/utf8.h"

namespace orvane {

namespace {

struct Tag {
  size_t lt = std::string::npos;  // position of '<'
  size_t gt = std::string::npos;  // position of the first '>' after it
};

// The next tag at or after p; lt or gt is npos when the text has none.
Tag next_tag(const std::string& text, size_t p) {
  Tag t;
  if (p >= text.size()) return t;
  t.lt = text.find('<', p);
  if (t.lt != std::string::npos) t.gt = text.find('>', t.lt + 1);
  return t;
}

std::string_view local_part(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Local name of a tag's text: a leading '/' skipped, cut at the first white
// space or '/'.
std::string_view tag_local_name(const std::string& text, const Tag& t) {
  size_t b = t.lt + 1;
  if (b < t.gt && text[b] == '/') ++b;
  size_t e = b;
  while (e < t.gt) {
    char c = text[e];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/') break;
    ++e;
  }
  return local_part(std::string_view(text).substr(b, e - b));
}

bool is_closing(const std::string& text, const Tag& t) { return t.lt + 1 < t.gt && text[t.lt + 1] == '/'; }

bool is_self_closing(const std::string& text, const Tag& t) { return t.gt > t.lt + 1 && text[t.gt - 1] == '/'; }

// The first opening (or self-closing) tag called name at or after p.
Tag find_opening(const std::string& text, const std::string& name, size_t p) {
  for (;;) {
    Tag t = next_tag(text, p);
    if (t.gt == std::string::npos) return Tag{};
    if (!is_closing(text, t) && tag_local_name(text, t) == name) return t;
    p = t.gt + 1;
  }
}

// Where the first closing tag whose whole name (not cut at white space)
// has the local name `name` starts, at or after p, and where its '>' is.
// missing_gt is set when a "</" without a following '>' ends the search.
struct Closing {
  size_t lt = std::string::npos;
  size_t gt = std::string::npos;
  bool missing_gt = false;
};

Closing find_closing(const std::string& text, const std::string& name, size_t p) {
  Closing c;
  for (;;) {
    size_t lt = text.find("</", p);
    if (lt == std::string::npos) return c;
    size_t gt = text.find('>', lt + 2);
    if (gt == std::string::npos) {
      c.missing_gt = true;
      return c;
    }
    if (local_part(std::string_view(text).substr(lt + 2, gt - lt - 2)) == name) {
      c.lt = lt;
      c.gt = gt;
      return c;
    }
    p = gt + 1;
  }
}

// Leading white space (as isspace), a sign and decimal digits, like stoi;
// false when no digit follows.
bool parse_decimal(std::string_view s, long& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t digits = i;
  long v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i++] - '0');
  if (i == digits) return false;
  out = negative ? -v : v;
  return true;
}

// The digits of a hexadecimal reference ("x41" or "X41"), all of them hex.
bool parse_hex(std::string_view s, long& out) {
  if (s.size() < 2 || (s[0] != 'x' && s[0] != 'X')) return false;
  long v = 0;
  for (char c : s.substr(1)) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v * 16 + d;
  }
  out = v;
  return true;
}

// Callers hand the text on as UTF-8, so a reference beyond ASCII becomes
// that code point's UTF-8 form; values that name no character (negative,
// surrogates) become U+FFFD rather than a broken byte.
void append_char_ref(std::string& out, long v) {
  if (v == 0) return;  // a NUL would cut the text short further on
  if (v > 0 && v <= 127) {
    out += static_cast<char>(v);
  } else if (v < 0 || (v >= 0xD800 && v <= 0xDFFF)) {
    append_utf8(out, 0xFFFD);
  } else {
    append_utf8(out, static_cast<uint32_t>(v));
  }
}

}  // namespace

std::vector<std::string> response_blocks(const std::string& body) {
  std::vector<std::string> blocks;
  size_t p = 0;
  for (;;) {
    Tag open = find_opening(body, "response", p);
    if (open.gt == std::string::npos) return blocks;
    Closing close = find_closing(body, "response", open.gt + 1);
    if (close.gt == std::string::npos) return blocks;
    blocks.push_back(body.substr(open.lt, close.gt + 1 - open.lt));
    p = close.gt + 1;
  }
}

std::string elem_text(const std::string& text, const std::string& local_name, size_t start) {
  Tag open = find_opening(text, local_name, start);
  if (open.gt == std::string::npos || is_self_closing(text, open)) return {};
  size_t c = open.gt + 1;
  Closing close = find_closing(text, local_name, c);
  if (close.missing_gt) return {};
  if (close.lt == std::string::npos) return xml_unescape(trim(text.substr(c)));
  return xml_unescape(text.substr(c, close.lt - c));
}

bool elem_present(const std::string& text, const std::string& local_name, size_t start) {
  size_t p = start;
  for (;;) {
    Tag t = next_tag(text, p);
    if (t.gt == std::string::npos) return false;
    if (tag_local_name(text, t) == local_name) return true;
    p = t.gt + 1;
  }
}

bool multistatus_complete(const std::string& body) {
  // An answer with no member is one element, closed where it opens (a
  // calendar-query with nothing in its window).
  Tag first = find_opening(body, "multistatus", 0);
  if (first.gt != std::string::npos && is_self_closing(body, first)) return true;
  // XML allows white space before the '>' of a closing tag.
  for (size_t lt = body.find("</"); lt != std::string::npos; lt = body.find("</", lt + 2)) {
    size_t gt = body.find('>', lt + 2);
    if (gt == std::string::npos) return false;
    std::string name = trim_ascii_ws(body.substr(lt + 2, gt - lt - 2));
    if (local_part(name) == "multistatus") return true;
  }
  return false;
}

bool multistatus_cut_short(const std::string& body) {
  return elem_present(body, "multistatus") && !multistatus_complete(body);
}

std::string response_status(const std::string& block) {
  int propstat_depth = 0;
  size_t p = 0;
  for (;;) {
    Tag t = next_tag(block, p);
    if (t.gt == std::string::npos) return {};
    std::string_view name = tag_local_name(block, t);
    if (name == "propstat" && !is_self_closing(block, t)) {
      propstat_depth += is_closing(block, t) ? -1 : 1;
    } else if (name == "status" && propstat_depth <= 0 && !is_closing(block, t)) {
      return elem_text(block, "status", t.lt);
    }
    p = t.gt + 1;
  }
}

MultistatusFailure multistatus_failure(const std::string& body) {
  for (const std::string& block : response_blocks(body)) {
    std::string status = response_status(block);
    if (status.empty()) status = elem_text(block, "status");
    // "HTTP/1.1 412 ...": the code is the second word.
    size_t code = status.find(' ');
    if (code == std::string::npos || status.compare(code + 1, 1, "2") == 0) continue;
    MultistatusFailure f{trim(status), ""};
    Tag error = find_opening(block, "error", 0);
    if (error.gt != std::string::npos && !is_self_closing(block, error)) {
      // Each condition is an element right inside the error element (what
      // it holds, such as the href of the resource in the way, is not one).
      int depth = 0;
      for (Tag t = next_tag(block, error.gt + 1); t.gt != std::string::npos && depth >= 0;
           t = next_tag(block, t.gt + 1)) {
        if (is_closing(block, t)) {
          depth -= 1;
          continue;
        }
        if (depth == 0) f.reason += (f.reason.empty() ? "" : ", ") + std::string(tag_local_name(block, t));
        if (!is_self_closing(block, t)) depth += 1;
      }
    }
    std::string description = trim(elem_text(block, "responsedescription"));
    if (!description.empty()) f.reason += (f.reason.empty() ? "" : ": ") + description;
    return f;
  }
  return {};
}

bool privileges_read_only(const std::string& block) {
  return elem_present(block, "current-user-privilege-set") && !elem_present(block, "all") &&
         ascii_lower(block).find("write") == std::string::npos;
}

std::string href_or_text(const std::string& v) {
  if (v.find('<') == std::string::npos) return trim(v);
  std::string h = elem_text(v, "href");
  return h.empty() ? v : h;
}

std::string xml_unescape(const std::string& s) {
  static const struct {
    const char* entity;
    char ch;
  } named[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    bool matched = false;
    for (const auto& n : named) {
      std::string_view e(n.entity);
      if (s.compare(i, e.size(), e) == 0) {
        out += n.ch;
        i += e.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (s.compare(i, 2, "&#") != 0) {
      out += s[i++];
      continue;
    }
    // At most five decimal digits, or "x" and six hexadecimal ones.
    bool hex = i + 2 < s.size() && (s[i + 2] == 'x' || s[i + 2] == 'X');
    size_t semi = s.find(';', i + 2);
    if (semi == std::string::npos || semi - i > (hex ? 9u : 7u)) {
      out += s[i++];
      continue;
    }
    std::string_view digits = std::string_view(s).substr(i + 2, semi - i - 2);
    long v = 0;
    if (hex ? parse_hex(digits, v) : parse_decimal(digits, v)) append_char_ref(out, v);
    i = semi + 1;
  }
  return out;
}

std::string xml_escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace orvane
