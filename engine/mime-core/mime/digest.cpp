#include "mime/digest.h"

#include <nlohmann/json.hpp>

#include "mime/dates.h"
#include "mime/headers.h"
#include "mime/parser.h"
#include "mime/text.h"

namespace orvane_mime {
namespace {

// The longest prefix of at most max bytes that ends on a character boundary.
std::string cut_on_boundary(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

ParsedMessage parse_message(std::string_view raw, std::int64_t now_epoch) {
  ParsedMessage m;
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
    BodyOut body = walk_root(*msg);
    text = std::move(body.text);
    m.body_html = std::move(body.html);
    m.attachments = std::move(body.attachments);
  }
  m.body_text = text::derive_body_text(text, m.body_html);
  m.snippet = text::make_snippet(m.body_text, m.body_html);
  if (auto epoch = dates::parse_epoch_strict(m.date)) m.date_epoch = *epoch;
  return m;
}

std::optional<std::string> attachment_content(std::string_view raw, std::size_t index) {
  std::optional<MimeMessage> msg = mime_parse(raw);
  if (!msg || msg->parts.empty()) return std::nullopt;
  return walk_attachment(*msg, index);
}

std::string to_wire_json(const ParsedMessage& m) {
  nlohmann::json attachments = nlohmann::json::array();
  for (const AttachmentMeta& a : m.attachments) {
    attachments.push_back({{"content_id", a.content_id},
                           {"filename", a.filename},
                           {"local_path", ""},
                           {"mime_type", a.mime_type},
                           {"oversize", false},
                           {"size_bytes", a.size},
                           {"state", "metadata_only"}});
  }
  nlohmann::json j = {{"attachments", std::move(attachments)},
                      {"authentication_results", m.authentication_results},
                      {"body_html", m.body_html},
                      {"body_text", m.body_text},
                      {"cc", m.cc},
                      {"date", m.date},
                      {"date_epoch", m.date_epoch},
                      {"from", m.from},
                      {"in_reply_to", m.in_reply_to},
                      {"message_id", m.message_id},
                      {"references", m.references},
                      {"reply_to", m.reply_to},
                      {"size", m.size},
                      {"snippet", m.snippet},
                      {"subject", m.subject},
                      {"to", m.to}};
  return j.dump();
}

}  // namespace orvane_mime
