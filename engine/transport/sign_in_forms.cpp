/*
 * Builds the strings that must not show in an error text, from one user and secret.
 */
#include "transport/sign_in_forms.h"

#include "store/base/text.h"

namespace orvane {

std::vector<std::string> sign_in_forms(const std::string& user, const std::string& secret) {
  if (secret.empty()) return {};
  const std::string nul(1, '\0');
  // "\x01" is split from "auth" because the hex escape would swallow the "a".
  return {secret,
          base64_encode(secret),
          base64_encode(nul + user + nul + secret),
          base64_encode(user + nul + user + nul + secret),
          base64_encode("user=" + user + "\x01" "auth=Bearer " + secret + "\x01\x01"),
          base64_encode(user + ":" + secret)};
}

}  // namespace orvane
