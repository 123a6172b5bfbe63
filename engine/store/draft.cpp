/*
 * Builds the JSON form of a draft. Its list fields hold JSON text, parsed here so that the result
 * nests real arrays and not strings; text that is invalid or not an array gives an empty list.
 */
#include "store/draft.h"

namespace orvane {

namespace {

// Parsed text, or nothing (a discarded value) when it is not valid JSON.
json parse_or_discarded(const std::string& text) { return json::parse(text, nullptr, false); }

}  // namespace

json json_array_from_text(const std::string& text) {
  json v = parse_or_discarded(text);
  return v.is_array() ? v : json::array();
}

json draft_json(const Draft& d) {
  json j{
      {"id", d.id},
      {"account_id", d.account_id},
      {"to", json_array_from_text(d.to_json)},
      {"cc", json_array_from_text(d.cc_json)},
      {"bcc", json_array_from_text(d.bcc_json)},
      {"subject", d.subject},
      {"body_html", d.body_html},
      {"body_text", d.body_text},
      {"attachment_ids", json_array_from_text(d.attachment_ids_json)},
      {"updated_at", d.updated_at},
  };
  json extra = parse_or_discarded(d.extra_json);
  // Only invalid JSON omits the key: extra may be of any type, including null.
  if (!extra.is_discarded()) j["extra"] = std::move(extra);
  return j;
}

}  // namespace orvane
