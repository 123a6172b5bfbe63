#include "store/records/draft.h"

#include "store/base/json_lists.h"

namespace orvane {

namespace {

// Parsed text, or nothing (a discarded value) when it is not valid JSON.
json parse_or_discarded(const std::string& text) { return json::parse(text, nullptr, false); }

}  // namespace

json draft_json(const Draft& d) {
  json j{
      {"id", d.id},
      {"account_id", d.account_id},
      {"to", stored_json_array(d.to_json)},
      {"cc", stored_json_array(d.cc_json)},
      {"bcc", stored_json_array(d.bcc_json)},
      {"subject", d.subject},
      {"body_html", d.body_html},
      {"body_text", d.body_text},
      {"attachment_ids", stored_json_array(d.attachment_ids_json)},
      {"updated_at", d.updated_at},
  };
  json extra = parse_or_discarded(d.extra_json);
  if (!extra.is_discarded()) j["extra"] = std::move(extra);
  return j;
}

}  // namespace orvane
