#include "dav/vcard_writer.h"

#include <algorithm>

#include "store/text.h"
#include "dav/contact_json.h"
#include "dav/ical_writer.h"
#include "store/clock.h"

namespace orvane {

namespace {

constexpr size_t kFirstLineBytes = 75;
constexpr size_t kContinuationBytes = 74;  // after the leading blank

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Appends line folded so that no physical line exceeds 75 bytes before its
// CR LF, cutting before a UTF-8 continuation byte where possible.
void emit(std::string& out, const std::string& line) {
  size_t pos = 0;
  size_t width = kFirstLineBytes;
  for (;;) {
    size_t len = std::min(width, line.size() - pos);
    if (pos + len < line.size()) {
      while (len > 0 && is_continuation_byte(line[pos + len])) --len;
      if (len == 0) len = 1;
    }
    out.append(line, pos, len);
    pos += len;
    out += "\r\n";
    if (pos >= line.size()) return;
    out += ' ';
    width = kContinuationBytes;
  }
}

// vCard text escaping. vCard has no escape for a carriage return, and some
// readers end a line at a bare CR, so CR LF and a lone CR are written as an
// escaped line feed like LF itself: a value can never start a new line.
std::string escaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    switch (c) {
      case '\r':
        if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n':
        out += "\\n";
        break;
      case ',':
      case ';':
      case '\\':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Fields written without escaping (UID, BDAY) lose line breaks, which
// would otherwise start a property of the sender's choosing.
std::string one_line(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A type goes out as a bare parameter value; bytes that would end the
// parameter list or the line are dropped so it cannot add parameters or
// shift the value.
std::string type_param(const std::string& type) {
  std::string t;
  for (char c : type) {
    if (c != '\r' && c != '\n' && c != ':' && c != ';') t += c;
  }
  return t.empty() ? std::string() : ";TYPE=" + ascii_upper(t);
}

}  // namespace

std::string vcard_build(const Contact& c) {
  std::string out;
  emit(out, "BEGIN:VCARD");
  emit(out, "VERSION:3.0");
  emit(out, "UID:" + one_line(c.uid));
  emit(out, "REV:" + epoch_to_ical_utc(now_epoch()));
  emit(out, "FN:" + escaped(contact_display_name(c)));
  if (!c.family_name.empty() || !c.given_name.empty()) {
    emit(out, "N:" + escaped(c.family_name) + ";" + escaped(c.given_name) + ";;;");
  }
  for (const ContactValue& e : c.emails) emit(out, "EMAIL" + type_param(e.type) + ":" + escaped(e.value));
  for (const ContactValue& p : c.phones) emit(out, "TEL" + type_param(p.type) + ":" + escaped(p.value));
  if (!c.org.empty()) emit(out, "ORG:" + escaped(c.org));
  if (!c.title.empty()) emit(out, "TITLE:" + escaped(c.title));
  if (!c.birthday.empty()) emit(out, "BDAY:" + one_line(c.birthday));
  for (const ContactAddress& a : c.addresses) {
    std::string line = "ADR" + type_param(a.type) + ":";
    const std::string* parts[] = {&a.po_box, &a.ext, &a.street, &a.city, &a.region, &a.postal, &a.country};
    for (size_t i = 0; i < 7; ++i) line += (i ? ";" : "") + escaped(*parts[i]);
    emit(out, line);
  }
  if (!c.note.empty()) emit(out, "NOTE:" + escaped(c.note));
  if (!c.groups.empty()) {
    std::string line = "CATEGORIES:";
    for (size_t i = 0; i < c.groups.size(); ++i) line += (i ? "," : "") + escaped(c.groups[i]);
    emit(out, line);
  }
  emit(out, "END:VCARD");
  return out;
}

}  // namespace orvane
