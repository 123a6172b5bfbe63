/*
 * Puts the domain of an address into ASCII through libidn2 and keeps the local part as written.
 * ascii_address splits the address and passes the domain to ascii_domain, whose reason for a
 * refusal it wraps in its own.
 */
#include "message/ascii_address.h"

#include <idn2.h>

#include "store/base/text.h"

namespace orvane {

std::optional<std::string> ascii_domain(const std::string& domain, std::string& problem) {
  if (is_ascii(domain)) return domain;
  char* out = nullptr;
  // Non-transitional processing keeps "ß" and "ς" as themselves; NFC and
  // the mapping of UTS 46 take "BÜCHER" and "中文。中国" as users type them.
  const int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) {
    problem = idn2_strerror(rc);
    return std::nullopt;
  }
  std::string labels(out);
  idn2_free(out);
  return labels;
}

std::optional<std::string> ascii_address(const std::string& address, std::string& problem) {
  // The last "@" splits, so a quoted local part may hold one: "a@b"@example.org has the domain
  // example.org.
  const size_t at = address.rfind('@');
  const std::string local = at == std::string::npos ? address : address.substr(0, at);
  if (!is_ascii(local)) {
    problem = "the part before the \"@\" is not ASCII, and this engine cannot ask the server for "
              "SMTPUTF8";
    return std::nullopt;
  }
  // With "@" as the final byte, at + 1 equals size(), where operator[] gives NUL.
  if (at == std::string::npos || address[at + 1] == '[') return address;
  std::string why;
  std::optional<std::string> domain = ascii_domain(address.substr(at + 1), why);
  if (!domain) {
    problem = "its domain is no valid international domain name (" + why + ")";
    return std::nullopt;
  }
  return local + "@" + *domain;
}

}  // namespace orvane
