/*
 * Builds the client view of an account from an explicit list of fields, so a new member of Account
 * stays hidden until it is added here.
 */
#include "store/records/account.h"

namespace orvane {

// Values pass through unchanged: an unset auth_type shows as "", and ports and TLS flags keep
// their number and boolean types.
json account_json(const Account& a) {
  return json{
      {"id", a.id},
      {"email", a.email},
      {"display_name", a.display_name},
      {"imap_host", a.imap_host},
      {"imap_port", a.imap_port},
      {"imap_tls", a.imap_tls},
      {"smtp_host", a.smtp_host},
      {"smtp_port", a.smtp_port},
      {"smtp_tls", a.smtp_tls},
      {"username", a.username},
      {"auth_type", a.auth_type},
      {"status", a.status},
      {"status_reason", a.status_reason},
      {"status_category", a.status_category},
      {"sent_folder", a.sent_folder},
      {"trash_folder", a.trash_folder},
      {"provider_profile", a.provider_profile},
      {"dav_base_url", a.dav_base_url},
      {"authorizing_deadline", a.authorizing_deadline},
  };
}

}  // namespace orvane
