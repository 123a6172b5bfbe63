#include "transport/http_guard.h"

#include <sys/socket.h>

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
  if (guard.secret_in_clear) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, open_guarded_socket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &guard);
}

}  // namespace orvane
