#pragma once
// A saved draft and its JSON view for clients.

#include <cstdint>
#include <string>

#include "store/base/json_util.h"

namespace orvane {

struct Draft {
  std::string id;  // chosen by the caller
  std::string account_id;
  std::string to_json;  // JSON array texts of addresses
  std::string cc_json;
  std::string bcc_json;
  std::string subject;
  std::string body_html;
  std::string body_text;
  std::string attachment_ids_json;  // JSON array text of attachment references
  std::string extra_json;           // caller-defined JSON, or empty
  int64_t updated_at = 0;           // epoch seconds; 0 saves the current time
};

// The draft as clients see it. The address and attachment lists are parsed;
// an empty or damaged list text shows as an empty array. "extra" is present
// only when extra_json holds valid JSON.
json draft_json(const Draft& d);

}  // namespace orvane
