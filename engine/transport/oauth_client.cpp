#include "transport/oauth_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>

#include "store/base/clock.h"
#include "store/base/json_util.h"
#include "store/base/text.h"
#include "transport/credential_services.h"
#include "transport/http_guard.h"
#include "transport/vault.h"

namespace orvane {

namespace {

constexpr int64_t kDefaultExpiresIn = 3600;
// Far beyond any real token's life; keeps now + expires_in from overflowing.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 365 * 24 * 3600;
constexpr long kRequestTimeoutSeconds = 30;

// The texts that tell an exchange from a refresh in its failures.
struct GrantTexts {
  const char* rejected;
  const char* store_failed;
  const char* network;
  const char* too_large;
};

constexpr GrantTexts kExchange{"token exchange rejected by provider",
                               "token exchange succeeded but credential store write failed: ",
                               "token exchange network failure",
                               "token exchange answer larger than 1 MiB"};
constexpr GrantTexts kRefresh{"token refresh rejected by provider",
                              "token refreshed but credential store write failed: ",
                              "token refresh network failure",
                              "token refresh answer larger than 1 MiB"};

constexpr char kPlainHttpRemote[] =
    "token endpoint refused: plain http is allowed only to this machine (use https)";

enum class PostResult { done, no_handle, transfer_failed, too_large, plain_http_remote };

// A token answer is a few kilobytes; anything near this is not one.
constexpr size_t kMaxResponseBytes = 1u << 20;

// What one POST gathers besides libcurl's own result.
struct Transfer {
  std::string body;
  bool too_large = false;
};

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

bool starts_with_https(const std::string& url) {
  static const char kHttps[] = "https://";
  if (url.size() < sizeof kHttps - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kHttps; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return false;
  }
  return true;
}

size_t capped_sink(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  size_t n = size * count;
  if (transfer->body.size() + n > kMaxResponseBytes) {
    transfer->too_large = true;
    return 0;  // libcurl ends the transfer
  }
  transfer->body.append(data, n);
  return n;
}

PostResult post_form(const std::string& url, const std::string& body, std::string& response,
                     long& status) {
  std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
  if (!curl) return PostResult::no_handle;
  Transfer transfer;
  // Every token request carries a code, a refresh token or a client secret.
  HttpGuard guard;
  guard.secret_in_clear = !starts_with_https(url);
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // The endpoint is account data: only HTTP(S), never file:// or another
  // scheme libcurl would otherwise follow.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Token requests run on many threads at once; libcurl's timeouts must
  // not use signals.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  http_guard_apply(c, guard);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, capped_sink);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, kRequestTimeoutSeconds);
  CURLcode rc = curl_easy_perform(c);
  if (guard.refused) return PostResult::plain_http_remote;
  if (transfer.too_large) return PostResult::too_large;
  if (rc != CURLE_OK) return PostResult::transfer_failed;
  status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  response = std::move(transfer.body);
  return PostResult::done;
}

// err and category of a POST that brought no answer to judge; false when
// it did.
bool post_failed(PostResult result, const GrantTexts& texts, std::string& err,
                 std::string& category) {
  switch (result) {
    case PostResult::done:
      return false;
    case PostResult::no_handle:
      err = "curl init failed";
      category = "local";
      break;
    case PostResult::transfer_failed:
      err = texts.network;
      category = "network";
      break;
    case PostResult::too_large:
      err = texts.too_large;
      category = "server";
      break;
    case PostResult::plain_http_remote:
      err = kPlainHttpRemote;
      category = "local";
      break;
  }
  return true;
}

// "&client_secret=..." with given when it is not empty, else with the
// account's stored secret when it has a non-empty one; the secret sent is
// added to sent.
std::string client_secret_field(const std::string& account_id, std::vector<std::string>& sent,
                                const std::string& given = "") {
  std::string secret = given;
  if (secret.empty() && (!keychain_get(kClientSecretService, account_id, secret).ok || secret.empty())) return "";
  sent.push_back(secret);
  return "&client_secret=" + url_encode(secret);
}

bool has_access_token(long status, const json& reply) {
  return status == 200 && reply.is_object() && reply.contains("access_token");
}

// The endpoint's words go on one line: they become an account's status
// text, which a line break could make look like more than it is. The
// secrets of the request (hidden) are masked where they echo them.
std::string rejection_text(const GrantTexts& texts, const json& reply, const std::vector<std::string>& hidden) {
  std::string text = texts.rejected;
  if (reply.is_object() && reply.contains("error"))
    text += ": " + printable_line(js_value<std::string>(reply, "error", ""), hidden);
  if (reply.is_object() && reply.contains("error_description"))
    text += " (" + printable_line(js_value<std::string>(reply, "error_description", ""), hidden) + ")";
  return text;
}

bool store_secret(const char* service, const std::string& account_id, const std::string& value,
                  const GrantTexts& texts, std::string& err) {
  KcResult r = keychain_set(service, account_id, value);
  if (!r.ok) err = texts.store_failed + r.message;
  return r.ok;
}

// Why a token of a successful response cannot be kept; empty when it can.
// A token is sent in a header line as it is: a control byte in it could end
// that line and add lines of the endpoint's choosing.
std::string unusable_token(const json& reply) {
  const json& access = reply["access_token"];
  if (!access.is_string()) return ": malformed access_token";
  if (access.get_ref<const std::string&>().empty()) return ": empty access_token";
  if (has_control_byte(access.get_ref<const std::string&>())) return ": access_token holds a control character";
  if (has_control_byte(js_value<std::string>(reply, "refresh_token", "")))
    return ": refresh_token holds a control character";
  return "";
}

// Keeps the tokens of a successful response, once both are found usable.
// An empty access token is no token: the exchange failed, and storing it
// would erase the one stored. A response without a refresh token, or with
// an empty one, keeps the stored one. On failure err is set and category
// says whose fault it was.
bool keep_tokens(const std::string& account_id, const json& reply, const GrantTexts& texts,
                 std::string& access_token, std::string& err, std::string& category) {
  const std::string unusable = unusable_token(reply);
  if (!unusable.empty()) {
    err = texts.rejected + unusable;
    category = "server";
    return false;
  }
  access_token = reply["access_token"].get<std::string>();
  bool stored = store_secret(kAccessService, account_id, access_token, texts, err);
  if (stored) {
    oauth_store_access_expiry(account_id, js_value<long long>(reply, "expires_in", kDefaultExpiresIn));
    const std::string refresh = js_value<std::string>(reply, "refresh_token", "");
    if (!refresh.empty()) stored = store_secret(kRefreshService, account_id, refresh, texts, err);
  }
  if (!stored) category = "local";
  return stored;
}

// Base64url without padding; "" for any byte outside its alphabet.
std::string base64url_decode(const std::string& text) {
  std::string out;
  unsigned int acc = 0;
  int bits = 0;
  for (char ch : text) {
    int v;
    if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
    else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
    else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
    else if (ch == '-') v = 62;
    else if (ch == '_') v = 63;
    else if (ch == '=') break;
    else return "";
    acc = (acc << 6 | static_cast<unsigned int>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

std::string url_encode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

bool oauth_exchange_code(const Account& account, const std::string& code,
                         const std::string& redirect_uri, const std::string& code_verifier,
                         const std::string& client_secret, std::string& access_token,
                         std::string& err, std::string& category, std::string& email) {
  email.clear();
  category = "server";
  if (account.token_endpoint.empty() || account.client_id.empty()) {
    err = "token endpoint / client_id not configured for account";
    category = "local";
    return false;
  }
  if (code.empty()) {
    err = "authorization code is empty";
    category = "auth";
    return false;
  }
  std::string body = "grant_type=authorization_code&code=" + url_encode(code) +
                     "&redirect_uri=" + url_encode(redirect_uri) +
                     "&client_id=" + url_encode(account.client_id);
  if (!code_verifier.empty()) body += "&code_verifier=" + url_encode(code_verifier);
  // The code and its verifier are good for this one request; the client
  // secret is kept.
  std::vector<std::string> sent;
  body += client_secret_field(account.id, sent, client_secret);

  std::string response;
  long status = 0;
  if (post_failed(post_form(account.token_endpoint, body, response, status), kExchange, err,
                  category)) {
    return false;
  }
  json reply = json::parse(response, nullptr, false);
  if (!has_access_token(status, reply)) {
    err = rejection_text(kExchange, reply, sent);
    category = (status == 400 || status == 401 || status == 403) ? "auth" : "server";
    return false;
  }
  if (reply["access_token"].is_string() && reply.contains("id_token"))
    email = oauth_id_token_email(js_value<std::string>(reply, "id_token", ""));
  return keep_tokens(account.id, reply, kExchange, access_token, err, category);
}

bool oauth_refresh(const Account& account, std::string& access_token, std::string& err,
                   std::string& category) {
  std::string refresh_token;
  KcResult read = keychain_get(kRefreshService, account.id, refresh_token);
  if ((!read.ok && read.code == kKeychainItemNotFound) || (read.ok && refresh_token.empty())) {
    err = "no refresh token stored";
    category = "auth";
    return false;
  }
  category = "local";
  if (!read.ok) {
    err = "credential store read failed: " + read.message;
    return false;
  }
  if (account.token_endpoint.empty() || account.client_id.empty()) {
    err = "token endpoint / client_id not configured for account";
    return false;
  }
  std::vector<std::string> sent = {refresh_token};
  std::string body = "grant_type=refresh_token&refresh_token=" + url_encode(refresh_token) +
                     "&client_id=" + url_encode(account.client_id) +
                     client_secret_field(account.id, sent);

  std::string response;
  long status = 0;
  if (post_failed(post_form(account.token_endpoint, body, response, status), kRefresh, err,
                  category)) {
    return false;
  }
  json reply = json::parse(response, nullptr, false);
  if (!has_access_token(status, reply)) {
    err = rejection_text(kRefresh, reply, sent);
    // Only the provider's refusal of the grant means the user must sign in
    // again; an endpoint that is down or confused is tried again later.
    bool refused = status == 400 || status == 401 || status == 403 ||
                   (reply.is_object() && js_value<std::string>(reply, "error", "") == "invalid_grant");
    category = refused ? "auth" : "server";
    return false;
  }
  return keep_tokens(account.id, reply, kRefresh, access_token, err, category);
}

void oauth_store_access_expiry(const std::string& account_id, int64_t expires_in) {
  if (expires_in <= 0) expires_in = kDefaultExpiresIn;
  expires_in = std::min(expires_in, kMaxExpiresIn);
  int64_t expiry = now_epoch() + (expires_in <= 120 ? expires_in : expires_in - 60);
  keychain_set(kAccessExpiryService, account_id, std::to_string(expiry));
}

bool oauth_access_expired(const std::string& account_id) {
  std::string value;
  if (!keychain_get(kAccessExpiryService, account_id, value).ok || value.empty()) return false;
  const char* start = value.c_str();
  char* end = nullptr;
  long long expiry = std::strtoll(start, &end, 10);
  if (end == start) return false;
  return now_epoch() >= expiry;
}

std::string oauth_id_token_email(const std::string& id_token) {
  size_t first = id_token.find('.');
  if (first == std::string::npos) return "";
  size_t second = id_token.find('.', first + 1);
  if (second == std::string::npos) return "";
  std::string payload = base64url_decode(id_token.substr(first + 1, second - first - 1));
  json claims = json::parse(payload, nullptr, false);
  std::string email = js_value<std::string>(claims, "email", "");
  if (email.empty()) email = js_value<std::string>(claims, "preferred_username", "");
  return email;
}

}  // namespace orvane
