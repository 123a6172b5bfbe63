#include "dav/dav_client.h"

#include <curl/curl.h>
#include <gnutls/gnutls.h>
#include <openssl/x509_vfy.h>

#include <cstdlib>
#include <string_view>

#include "store/base/text.h"
#include "store/href.h"
#include "transport/http_guard.h"
#include "transport/http_url.h"
#include "transport/sign_in_forms.h"
#include "transport/tls_verify.h"

namespace orvane {

namespace {

// How long one whole exchange may take: ORVANE_DAV_TIMEOUT seconds when it
// names a whole number from 1 to 3600, else 30.
long exchange_timeout_seconds() {
  const char* text = std::getenv("ORVANE_DAV_TIMEOUT");
  if (text == nullptr || *text == '\0') return 30;
  char* end = nullptr;
  long seconds = std::strtol(text, &end, 10);
  return *end == '\0' && seconds >= 1 && seconds <= 3600 ? seconds : 30;
}

std::string origin_of(const std::string& base_url) {
  size_t scheme_end = base_url.find("://");
  if (scheme_end == std::string::npos) return base_url;
  size_t slash = base_url.find('/', scheme_end + 3);
  if (slash == std::string::npos) return base_url;
  return base_url.substr(0, slash);
}

// The value of the first header line called name (lower case, colon
// included) in the block, matched without regard to case; empty when absent.
std::string header_value(const std::string& block, const std::string& lower_block,
                         const std::string& name) {
  size_t at = lower_block.find("\n" + name);
  if (at != std::string::npos) {
    at += 1;
  } else if (lower_block.compare(0, name.size(), name) == 0) {
    at = 0;
  } else {
    return "";
  }
  size_t value_start = at + name.size();
  size_t line_end = block.find('\n', value_start);
  return trim(block.substr(value_start, line_end == std::string::npos ? std::string::npos
                                                                      : line_end - value_start));
}

// The status line of the last answer in a header block: an interim answer
// (1xx) comes before it with a status line of its own.
std::string final_status_line(const std::string& block) {
  size_t last = std::string::npos;
  for (size_t line = 0; line < block.size();) {
    if (block.compare(line, 5, "HTTP/") == 0) last = line;
    size_t end = block.find('\n', line);
    if (end == std::string::npos) break;
    line = end + 1;
  }
  if (last == std::string::npos) return "";
  size_t end = block.find('\n', last);
  return trim(block.substr(last, end == std::string::npos ? std::string::npos : end - last));
}

bool sends_body(const std::string& method) {
  return method == "PUT" || method == "POST" || method == "PROPFIND" || method == "REPORT";
}

// Whether url lies on origin itself rather than on a host whose name merely
// begins with it ("https://example.com" against "https://example.com.evil/").
bool on_origin(const std::string& url, const std::string& origin) {
  if (url.compare(0, origin.size(), origin) != 0) return false;
  return url.size() == origin.size() || url[origin.size()] == '/';
}

size_t append_capped(char* data, size_t size, size_t count, void* target) {
  auto* t = static_cast<CappedText*>(target);
  size_t n = size * count;
  if (n > t->limit - t->text.size()) {
    t->overflow = true;
    return 0;
  }
  t->text.append(data, n);
  return n;
}

bool has_scheme(const std::string& url, const char* scheme) {
  return ascii_lower(url.substr(0, url.find("://"))) == scheme;
}

// libcurl's verdict on a certificate that failed verification as the
// OpenSSL code every other connection's check reports. This libcurl
// verifies with GnuTLS, whose verdict is a set of reasons, and matches the
// host name itself once the chain was found good (a verdict of 0).
long certificate_failure_code(unsigned verdict) {
  if (verdict & (GNUTLS_CERT_SIGNER_NOT_FOUND | GNUTLS_CERT_SIGNER_NOT_CA))
    return X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
  if (verdict & GNUTLS_CERT_NOT_ACTIVATED) return X509_V_ERR_CERT_NOT_YET_VALID;
  if (verdict & GNUTLS_CERT_EXPIRED) return X509_V_ERR_CERT_HAS_EXPIRED;
  if (verdict == 0 || (verdict & GNUTLS_CERT_UNEXPECTED_OWNER)) return X509_V_ERR_HOSTNAME_MISMATCH;
  if (verdict & GNUTLS_CERT_REVOKED) return X509_V_ERR_CERT_REVOKED;
  if (verdict & GNUTLS_CERT_SIGNATURE_FAILURE) return X509_V_ERR_CERT_SIGNATURE_FAILURE;
  if (verdict & GNUTLS_CERT_INSECURE_ALGORITHM) return X509_V_ERR_CA_MD_TOO_WEAK;
  return X509_V_ERR_UNSPECIFIED;
}

bool curl_verifies_with_gnutls() {
  const char* backend = curl_version_info(CURLVERSION_NOW)->ssl_version;
  return backend && std::string_view(backend).starts_with("GnuTLS");
}

// A transfer that failed: the request, the library's own account of what
// went wrong, and what to check. A certificate that failed verification is
// told in the words of every other connection's check.
std::string transfer_failure_text(const std::string& method, const std::string& url, CURLcode rc,
                                  const char* detail, long verdict) {
  if (rc == CURLE_PEER_FAILED_VERIFICATION && curl_verifies_with_gnutls()) {
    return method + " " + url_for_text(url) + ": " +
           tls_verify_error_message(certificate_failure_code(static_cast<unsigned>(verdict)),
                                    url_host(url));
  }
  if (rc == CURLE_SSL_CACERT_BADFILE)
    return method + " " + url_for_text(url) + ": " + tls_trust_store_error_message(url_host(url));
  std::string text = method + " " + url_for_text(url) + ": " +
                     (detail && *detail ? detail : curl_easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return text + "; check the server name";
    case CURLE_COULDNT_CONNECT:
      return text + "; check the port and that the server is running";
    case CURLE_OPERATION_TIMEDOUT:
      return text + "; check the network connection and the server address";
    default:
      return text;
  }
}

// Whether a transfer that failed with rc never sent its request, so that
// the server cannot have carried it out: it failed before a connection to
// the server was made, or secured, or before a byte of the request was
// written (request_bytes). A time-out or a cut after that leaves the
// outcome unknown.
bool never_sent(CURLcode rc, long request_bytes) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return true;
    default:
      return request_bytes == 0;
  }
}

}  // namespace

CalDav::CalDav(std::string base_url_in, std::string user_in, std::string secret_in, bool bearer_in)
    : base_url(std::move(base_url_in)),
      origin(origin_of(base_url)),
      user(std::move(user_in)),
      secret(std::move(secret_in)),
      bearer(bearer_in) {}

std::string CalDav::resolve(const std::string& href) const {
  if (href.rfind("http://", 0) == 0 || href.rfind("https://", 0) == 0) return href;
  if (!href.empty() && href[0] == '/') return origin + href;
  std::string url = base_url;
  if (url.empty() || url.back() != '/') url += '/';
  return url + href;
}

std::string CalDav::stored_href(const std::string& href) const {
  std::string own = url_origin(base_url);
  if (!own.empty() && (has_scheme(href, "http") || has_scheme(href, "https")) && url_origin(href) == own) {
    size_t slash = href.find('/', href.find("://") + 3);
    return href_normal_form(slash == std::string::npos ? "/" : href.substr(slash));
  }
  return href_normal_form(href);
}

bool CalDav::on_own_origin(const std::string& href) const {
  std::string own = url_origin(base_url);
  return !own.empty() && url_origin(resolve(href)) == own;
}

size_t wr_cb(char* data, size_t size, size_t count, void* target) {
  return append_capped(data, size, count, target);
}

size_t hdr_cb(char* data, size_t size, size_t count, void* target) {
  return append_capped(data, size, count, target);
}

std::string url_origin(const std::string& url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  size_t host_start = scheme_end + 3;
  size_t host_end = url.find_first_of("/?#", host_start);
  std::string scheme = ascii_lower(url.substr(0, scheme_end));
  std::string authority =
      ascii_lower(url.substr(host_start, host_end == std::string::npos ? std::string::npos : host_end - host_start));
  // A user named in the URL would be sent instead of the account's.
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  const std::string default_port = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!default_port.empty() && authority.size() > default_port.size() &&
      authority.compare(authority.size() - default_port.size(), default_port.size(), default_port) == 0) {
    authority.resize(authority.size() - default_port.size());
  }
  return scheme + "://" + authority;
}

DavResponse CalDav::request(const std::string& method, const std::string& url,
                            const std::string& body, const std::string& content_type,
                            const DavHeaders& headers) const {
  DavResponse r;
  r.url = url;
  // An href may name any server; an account set up over https never has
  // its requests, credentials or not, go out in clear.
  if (has_scheme(base_url, "https") && !has_scheme(url, "https")) {
    r.error = "refused to leave https for a plain http URL";
    return r;
  }
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "curl init failed";
    return r;
  }
  CappedText got_body;
  CappedText got_headers;
  char detail[CURL_ERROR_SIZE] = "";
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only the web protocols, whatever scheme a configured base URL or a
  // server's href names.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, wr_cb);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got_body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, hdr_cb);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &got_headers);
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxDavResponseBytes));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, exchange_timeout_seconds());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // Operation threads must not have the library raise signals (its
  // resolver's time-out uses SIGALRM otherwise).
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  curl_slist* list = nullptr;
  if (!content_type.empty()) list = curl_slist_append(list, ("Content-Type: " + content_type).c_str());
  // Credentials belong to the account's server: an href on another origin
  // is requested without them.
  bool credentials = on_own_origin(url) && (bearer ? !secret.empty() : !user.empty());
  // A token is written into a header line as it is: a line break in it
  // would add header lines of its own.
  if (credentials && bearer && has_control_byte(secret)) {
    r.error = method + " " + url_for_text(url) + ": the access token holds a control character; sign in again";
    curl_easy_cleanup(curl);
    return r;
  }
  HttpGuard guard;
  guard.secret_in_clear = credentials && !has_scheme(url, "https");
  http_guard_apply(curl, guard);
  if (credentials && bearer) {
    list = curl_slist_append(list, ("Authorization: Bearer " + secret).c_str());
  } else if (credentials) {
    curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(curl, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, secret.c_str());
  }
  for (const auto& [name, value] : headers) {
    list = curl_slist_append(list, (name + ": " + value).c_str());
  }
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (sends_body(method)) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  CURLcode rc = curl_easy_perform(curl);
  if (got_body.overflow || got_headers.overflow || rc == CURLE_FILESIZE_EXCEEDED) {
    r.error = "answer larger than 16 MiB refused";
    r.too_large = true;
  } else if (guard.refused) {
    r.error = method + " " + url_for_text(url) +
              ": credentials go over plain http only to this machine; use https";
    r.unsent = true;
  } else if (rc != CURLE_OK) {
    long verdict = 0;
    curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verdict);
    long request_bytes = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &request_bytes);
    r.error = transfer_failure_text(method, url, rc, detail, verdict);
    r.unsent = never_sent(rc, request_bytes);
  } else {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    r.ok = true;
    r.status = status;
    r.body = std::move(got_body.text);
    std::string lower = ascii_lower(got_headers.text);
    r.etag = header_value(got_headers.text, lower, "etag:");
    r.location = header_value(got_headers.text, lower, "location:");
    r.status_line = final_status_line(got_headers.text);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

std::string url_for_text(const std::string& url) {
  return url_without_credentials(url.substr(0, url.find_first_of("?#")));
}

std::string dav_status_failure(const CalDav& dav, const std::string& what, const DavResponse& r,
                               std::string& category) {
  const char* words = nullptr;
  if (r.status == 401) {
    words = dav.bearer ? " refused: the server did not accept the access token"
                       : " refused: the server did not accept the user name and password";
    category = "auth";
  } else if (r.status == 403) {
    words = " refused: the server denies this account access";
    category = "server";
  } else {
    category = "network";
    return what + " failed with HTTP " + std::to_string(r.status);
  }
  return with_server_reply(what + words, url_host(r.url),
                           r.status_line.empty() ? "HTTP " + std::to_string(r.status) : r.status_line,
                           sign_in_forms(dav.user, dav.secret));
}

std::string url_host(const std::string& url) {
  std::string host;
  CURLU* parsed = curl_url();
  char* part = nullptr;
  if (parsed && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
  }
  curl_free(part);
  curl_url_cleanup(parsed);
  return host;
}

std::string caldav_base_for(const Account& a) {
  if (!a.dav_base_url.empty()) return a.dav_base_url;
  if (!a.imap_host.empty()) return "https://" + a.imap_host;
  return "";
}

CalDav dav_client_for(const Account& a, const std::string& secret) {
  return CalDav(caldav_base_for(a), a.username.empty() ? a.email : a.username, secret, a.auth_type == "oauth2");
}

DavResponse dav_propfind_follow(const CalDav& dav, const std::string& url,
                                const std::string& body) {
  const DavHeaders depth0 = {{"Depth", "0"}};
  DavResponse r = dav.request("PROPFIND", url, body, "application/xml", depth0);
  for (int hop = 0; hop < 2; ++hop) {
    if (!r.ok) break;
    bool redirect = r.status == 301 || r.status == 302 || r.status == 307 || r.status == 308;
    if (!redirect || r.location.empty()) break;
    std::string next = dav.resolve(r.location);
    if (!on_origin(next, dav.origin)) break;
    r = dav.request("PROPFIND", next, body, "application/xml", depth0);
  }
  return r;
}

DavHeaders precondition_headers(bool create, const std::string& etag) {
  if (create) return {{"If-None-Match", "*"}};
  if (!etag.empty()) return {{"If-Match", etag}};
  return {};
}

}  // namespace orvane
