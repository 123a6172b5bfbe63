#include "transport/http_guard.h"

#include <sys/socket.h>

#include <cstdlib>

#include "transport/net_connect.h"

namespace orvane {

namespace {

curl_socket_t open_guarded_socket(void* clientp, curlsocktype, curl_sockaddr* address) {
  auto* guard = static_cast<HttpGuard*>(clientp);
  if (guard->secret_in_clear && !is_loopback_address(&address->addr)) {
    guard->refused = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

}  // namespace

void http_guard_apply(CURL* curl, HttpGuard& guard) {
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const char* ca_file = std::getenv("ORVANE_TLS_CA_FILE");
  if (ca_file != nullptr && *ca_file != '\0') {
    curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  }
  // A user and password in a URL would go out as Basic credentials that no
  // guard here sees; the transfer is refused instead.
  curl_easy_setopt(curl, CURLOPT_DISALLOW_USERNAME_IN_URL, 1L);
  if (guard.secret_in_clear) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);
}

}  // namespace orvane
