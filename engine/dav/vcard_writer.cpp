#include "dav/vcard_writer.h"

#include "dav/contact_json.h"
#include "dav/content_lines.h"
#include "dav/ical_writer.h"
#include "store/clock.h"
#include "store/text.h"

namespace orvane {

namespace {

constexpr size_t kFirstLineBytes = 75;
constexpr size_t kContinuationBytes = 74;  // after the leading blank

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
  auto emit = [&out](const std::string& line) {
    write_folded(out, line, kFirstLineBytes, kContinuationBytes);
  };
  emit("BEGIN:VCARD");
  emit("VERSION:3.0");
  emit("UID:" + one_line(c.uid));
  emit("REV:" + epoch_to_ical_utc(now_epoch()));
  emit("FN:" + escape_text(contact_display_name(c)));
  if (!c.family_name.empty() || !c.given_name.empty()) {
    emit("N:" + escape_text(c.family_name) + ";" + escape_text(c.given_name) + ";;;");
  }
  for (const ContactValue& e : c.emails) emit("EMAIL" + type_param(e.type) + ":" + escape_text(e.value));
  for (const ContactValue& p : c.phones) emit("TEL" + type_param(p.type) + ":" + escape_text(p.value));
  if (!c.org.empty()) emit("ORG:" + escape_text(c.org));
  if (!c.title.empty()) emit("TITLE:" + escape_text(c.title));
  if (!c.birthday.empty()) emit("BDAY:" + one_line(c.birthday));
  for (const ContactAddress& a : c.addresses) {
    std::string line = "ADR" + type_param(a.type) + ":";
    const std::string* parts[] = {&a.po_box, &a.ext, &a.street, &a.city, &a.region, &a.postal, &a.country};
    for (size_t i = 0; i < 7; ++i) line += (i ? ";" : "") + escape_text(*parts[i]);
    emit(line);
  }
  if (!c.note.empty()) emit("NOTE:" + escape_text(c.note));
  if (!c.groups.empty()) {
    std::string line = "CATEGORIES:";
    for (size_t i = 0; i < c.groups.size(); ++i) line += (i ? "," : "") + escape_text(c.groups[i]);
    emit(line);
  }
  emit("END:VCARD");
  return out;
}

}  // namespace orvane
