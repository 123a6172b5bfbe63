/*
 * Builds vCard text from a contact, either as a whole card in vcard_build or as single values that
 * the merge puts into an existing card. Text values are escaped before separators are put between
 * them, so the reader's split finds the same pieces again. Each finished logical line then goes
 * through vcard_emit, which folds it.
 */
#include "dav/vcard_writer.h"

#include "dav/contact_json.h"
#include "dav/content_lines.h"
#include "dav/ical_writer.h"
#include "store/base/clock.h"
#include "store/base/text.h"

namespace orvane {

namespace {

constexpr size_t kFirstLineBytes = 75;
// One less than the first line, because the blank that opens a continuation counts towards the
// same 75 bytes.
constexpr size_t kContinuationBytes = 74;  // after the leading blank

}  // namespace

void vcard_emit(std::string& out, const std::string& line) {
  write_folded(out, line, kFirstLineBytes, kContinuationBytes);
}

// A type goes out as a bare parameter value; bytes that would end the
// parameter list or the line are dropped so it cannot add parameters or
// shift the value.
std::string vcard_type_param(const std::string& type) {
  std::string t;
  for (char c : type) {
    if (c != '\r' && c != '\n' && c != ':' && c != ';') t += c;
  }
  return t.empty() ? std::string() : ";TYPE=" + ascii_upper(t);
}

// Empty components keep their separators because the reader finds each by its index: a street
// "Main" and a city "Ulm" alone give ";;Main;Ulm;;;".
std::string vcard_address_value(const ContactAddress& a) {
  const std::string* parts[] = {&a.po_box, &a.ext, &a.street, &a.city, &a.region, &a.postal, &a.country};
  std::string value;
  for (size_t i = 0; i < 7; ++i) value += (i ? ";" : "") + escape_text(*parts[i]);
  return value;
}

std::string vcard_fn_value(const Contact& c) { return escape_text(contact_display_name(c)); }

std::string vcard_n_value(const Contact& c) {
  return escape_text(c.family_name) + ";" + escape_text(c.given_name) + ";;;";
}

std::string vcard_rev_value() { return epoch_to_ical_utc(now_epoch()); }

std::string vcard_build(const Contact& c) {
  std::string out;
  auto emit = [&out](const std::string& line) { vcard_emit(out, line); };
  emit("BEGIN:VCARD");
  emit("VERSION:3.0");
  // UID and BDAY are not escaped because the reader does not unescape them; one_line keeps them
  // from breaking the line.
  emit("UID:" + one_line(c.uid));
  emit("REV:" + vcard_rev_value());
  emit("FN:" + vcard_fn_value(c));
  if (!c.family_name.empty() || !c.given_name.empty()) emit("N:" + vcard_n_value(c));
  for (const ContactValue& e : c.emails) emit("EMAIL" + vcard_type_param(e.type) + ":" + escape_text(e.value));
  for (const ContactValue& p : c.phones) emit("TEL" + vcard_type_param(p.type) + ":" + escape_text(p.value));
  if (!c.org.empty()) emit("ORG:" + escape_text(c.org));
  if (!c.title.empty()) emit("TITLE:" + escape_text(c.title));
  if (!c.birthday.empty()) emit("BDAY:" + one_line(c.birthday));
  for (const ContactAddress& a : c.addresses) emit("ADR" + vcard_type_param(a.type) + ":" + vcard_address_value(a));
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
