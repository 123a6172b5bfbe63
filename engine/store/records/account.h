#pragma once
// One mail account and its JSON view for clients.

#include <cstdint>
#include <string>

#include "store/base/json_util.h"

namespace orvane {

struct Account {
  std::string id;
  std::string email;
  std::string display_name;
  std::string imap_host;
  std::string smtp_host;
  std::string username;
  std::string auth_type;  // the column defaults to "password"; a new record holds ""
  std::string dav_base_url;
  int32_t imap_port = 993;
  int32_t smtp_port = 465;
  bool imap_tls = true;
  bool smtp_tls = true;
  std::string status = "unconfigured";
  std::string status_reason;
  std::string status_category;
  std::string sent_folder = "Sent";
  std::string trash_folder = "Trash";
  std::string token_endpoint;
  std::string client_id;
  std::string oauth_scope;
  std::string provider_profile;
  int64_t authorizing_deadline = 0;  // epoch seconds
};

// The account as clients see it. The OAuth endpoint, client id and scope
// stay inside the engine.
json account_json(const Account& a);

}  // namespace orvane
