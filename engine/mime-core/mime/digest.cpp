/*
 * Builds the digest of a raw message and writes it as JSON. parse_message parses the bytes once,
 * copies the header fields, takes bodies and attachments from the part walk, and then derives the
 * body text, the snippet and the date from what it has stored, in that order. attachment_content
 * parses the raw bytes again to fetch a single attachment. to_wire_json works on the finished
 * digest alone and sends its texts through one escaping routine.
 */
#include "mime/digest.h"

#include <cstdint>
#include <cstring>

#include "mime/dates.h"
#include "mime/headers.h"
#include "mime/parser.h"
#include "mime/text.h"

namespace orvane_mime {
namespace {

// The longest prefix of at most max bytes that ends on a character boundary.
std::string cut_on_boundary(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s is longer than max, so s[max] exists; it is the first byte to go. While it is a continuation
  // byte the cut would split a character, so the cut moves back. "abc" plus a three-byte
  // character, cut at 4, leaves "abc".
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

// A JSON string with the minimal escapes: quotation mark, reverse solidus
// and the controls below U+0020; everything else as its UTF-8 bytes.
// Whether any of the eight bytes of word is a control, '"' or '\\'.
bool needs_escape(std::uint64_t word) {
  constexpr std::uint64_t ones = 0x0101010101010101ull;
  constexpr std::uint64_t highs = 0x8080808080808080ull;
  // Nonzero exactly when some byte of v is 0. A borrow can also mark a byte above a real zero, but
  // never without one, so the answer for the whole word holds.
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  // Subtracting 0x20 sets the top bit of a smaller byte. ~word drops bytes from 0x80 up, so UTF-8
  // sequences do not count as controls.
  std::uint64_t below_space = (word - ones * 0x20) & ~word & highs;
  return below_space || has_zero(word ^ (ones * '"')) || has_zero(word ^ (ones * '\\'));
}

void append_json_string(std::string& out, std::string_view s) {
  out += '"';
  // Start of the stretch not yet written, which is copied in one piece when an escape or the end
  // comes.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Eight bytes at a time past the stretches that need no escape.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (needs_escape(word)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s, run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  out.append(s, run);
  out += '"';
}

// ,"key":"value" (the comma left out for an object's first member).
void append_member(std::string& out, std::string_view key, std::string_view value, bool comma = true) {
  // The key is written without escaping, so it must not contain a character that needs it.
  if (comma) out += ',';
  out += '"';
  out += key;
  out += "\":";
  append_json_string(out, value);
}

}  // namespace

ParsedMessage parse_message(std::string_view raw, std::int64_t now_epoch,
                            std::vector<std::string>* contents) {
  ParsedMessage m;
  // Set before parsing, so that input which makes no message still carries a time and its size.
  m.date_epoch = now_epoch;
  m.size = raw.size();
  std::optional<MimeMessage> msg = mime_parse(raw);
  if (!msg) return m;

  Headers h(*msg);
  m.subject = h.decoded_or_empty("subject");
  m.from = h.decoded_or_empty("from");
  m.to = h.raw_or_empty("to");
  m.cc = h.raw_or_empty("cc");
  m.reply_to = h.decoded_or_empty("reply-to");
  m.date = h.raw_or_empty("date");
  m.references = h.raw_or_empty("references");
  m.in_reply_to = h.raw_or_empty("in-reply-to");
  m.message_id = h.raw_or_empty("message-id");
  m.authentication_results = cut_on_boundary(h.raw_or_empty("authentication-results"), kMaxAuthResults);

  std::string text;
  if (!msg->parts.empty()) {
    BodyOut body = walk_root(*msg, contents);
    text = std::move(body.text);
    m.body_html = std::move(body.html);
    m.attachments = std::move(body.attachments);
  }
  // The fallback reads body_html, which must be in place by now, and the snippet needs the final
  // body_text.
  m.body_text = text.empty() ? text::derive_body_text(text, m.body_html) : std::move(text);
  m.snippet = text::make_snippet(m.body_text, m.body_html);
  if (auto epoch = dates::parse_epoch_strict(m.date)) m.date_epoch = *epoch;
  return m;
}

std::optional<std::string> attachment_content(std::string_view raw, std::size_t index) {
  std::optional<MimeMessage> msg = mime_parse(raw);
  // The same condition as in parse_message, so an index refers to the same list in both.
  if (!msg || msg->parts.empty()) return std::nullopt;
  return walk_attachment(*msg, index);
}

std::string to_wire_json(const ParsedMessage& m) {
  std::string out;
  // An estimate that saves regrowth; many escapes can still take the string beyond it.
  out.reserve(512 + m.body_text.size() + m.body_html.size() + m.attachments.size() * 160);
  out += "{\"attachments\":[";
  for (std::size_t i = 0; i < m.attachments.size(); ++i) {
    const AttachmentMeta& a = m.attachments[i];
    out += i ? ",{" : "{";
    // Keys go out in byte order, so a new member belongs at its sorted place, and the first one
    // has no comma.
    append_member(out, "content_id", a.content_id, false);
    append_member(out, "filename", a.filename);
    out += ",\"local_path\":\"\"";
    append_member(out, "mime_type", a.mime_type);
    out += ",\"oversize\":false,\"size_bytes\":" + std::to_string(a.size);
    out += ",\"state\":\"metadata_only\"}";
  }
  out += "]";
  append_member(out, "authentication_results", m.authentication_results);
  append_member(out, "body_html", m.body_html);
  append_member(out, "body_text", m.body_text);
  append_member(out, "cc", m.cc);
  append_member(out, "date", m.date);
  out += ",\"date_epoch\":" + std::to_string(m.date_epoch);
  append_member(out, "from", m.from);
  append_member(out, "in_reply_to", m.in_reply_to);
  append_member(out, "message_id", m.message_id);
  append_member(out, "references", m.references);
  append_member(out, "reply_to", m.reply_to);
  out += ",\"size\":" + std::to_string(m.size);
  append_member(out, "snippet", m.snippet);
  append_member(out, "subject", m.subject);
  append_member(out, "to", m.to);
  out += "}";
  return out;
}

}  // namespace orvane_mime
