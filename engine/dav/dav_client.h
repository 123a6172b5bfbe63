#pragma once
// The one HTTP client of the CalDAV and CardDAV code. Each request is one
// complete exchange on a connection of its own; the protocol code chooses
// methods, bodies and headers and judges the status, this layer only
// carries them. Credentials go only to the base URL's own origin, and over
// plain http only to this machine; an https account never speaks plain
// http, TLS is 1.2 or later, and answers are held in memory only up to a
// fixed size. ORVANE_TLS_CA_FILE, when set, names the only trusted
// certificate authorities, as for IMAP and SMTP; ORVANE_DAV_TIMEOUT the
// seconds one exchange may take (30 unless it says otherwise).

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/records/account.h"

namespace orvane {

struct DavResponse {
  bool ok = false;  // an HTTP status was received, whatever it is
  int64_t status = 0;
  std::string body;
  std::string etag;   // trimmed header value, quotes and W/ kept
  std::string error;  // transport failure text when !ok: the request (its URL without
                      // credentials), the cause and what to check
  std::string location;
  std::string url;          // the URL requested
  std::string status_line;  // the answer's status line as sent ("HTTP/1.1 401 Unauthorized")
  bool too_large = false;   // !ok because the answer passed kMaxDavResponseBytes
  bool unsent = false;      // !ok, and the request never left: no connection to the server was made
};

// Whether an HTTP status is a success (2xx).
inline bool is_2xx(int64_t status) { return status >= 200 && status <= 299; }

using DavHeaders = std::vector<std::pair<std::string, std::string>>;

// The largest response body, and the largest header block, a request
// accepts; a larger answer is a transport failure.
constexpr size_t kMaxDavResponseBytes = size_t{16} << 20;

// The entity-tag precondition of a resource write: If-None-Match "*" for a
// create, else If-Match with the known tag when there is one.
DavHeaders precondition_headers(bool create, const std::string& etag);

// The category of a write the server refused: "auth" for 401 (the
// credential was not accepted: only a new sign-in mends that), "server" for
// any other status, 403 included (the account is known, and not let do
// this), as a sync takes them.
inline const char* write_refusal_category(int64_t status) { return status == 401 ? "auth" : "server"; }

// One account's DAV service. Never changes after construction, so one
// object may serve a whole operation on one thread.
class CalDav {
 public:
  CalDav(std::string base_url, std::string user, std::string secret, bool bearer);

  // The absolute URL of an href as servers write it (full URL, absolute
  // path, or a name relative to the base URL).
  std::string resolve(const std::string& href) const;

  // The spelling under which the store keeps an href a server wrote: a
  // full URL on the account's own origin reduced to its path (the same
  // resource), in href_normal_form.
  std::string stored_href(const std::string& href) const;

  // Whether the href resolves to the account's own origin, where its
  // credentials go.
  bool on_own_origin(const std::string& href) const;

  // One exchange. The body is sent only with PUT, POST, PROPFIND and REPORT;
  // an empty content type sends no Content-Type header.
  DavResponse request(const std::string& method, const std::string& url, const std::string& body,
                      const std::string& content_type, const DavHeaders& headers) const;

  std::string base_url;
  std::string origin;  // scheme, host and port of base_url, no trailing '/'
  std::string user;
  std::string secret;  // password, or the OAuth2 access token when bearer
  bool bearer = false;
};

// The failure of a request the server answered with a status that is no
// success. A refusal of the credentials (401) or of the account's rights
// (403) is told in words the user can act on, the server named and its
// status line quoted (what + " refused: ... (host answered: HTTP/1.1 401
// Unauthorized)"), category "auth" for 401 (the user must sign in again)
// and "server" for 403; any other status is what + " failed with HTTP " and
// the status, category "network".
std::string dav_status_failure(const CalDav& dav, const std::string& what, const DavResponse& r,
                               std::string& category);

// What a transfer collects: text up to limit bytes; more sets overflow.
struct CappedText {
  std::string text;
  size_t limit = kMaxDavResponseBytes;
  bool overflow = false;
};

// Transfer callbacks: append size * count bytes to the CappedText target,
// or abort the transfer (return 0) when that would pass its limit.
size_t wr_cb(char* data, size_t size, size_t count, void* target);
size_t hdr_cb(char* data, size_t size, size_t count, void* target);

// The scheme, host and port of a URL, lower-cased and without the
// scheme's default port, for comparing origins; empty when the URL has
// no "://" or names a user in its authority.
std::string url_origin(const std::string& url);

// The host name a URL names, as error texts name a server; empty when the
// URL cannot be read.
std::string url_host(const std::string& url);

// url as an error text may show it: without a user or password in its
// authority, and without its query, where a token may ride.
std::string url_for_text(const std::string& url);

// The account's DAV base URL for calendars and contacts: its configured one,
// else https on its IMAP host, else empty.
std::string caldav_base_for(const Account& a);

// The DAV client of the account: its base URL, its user name (its address
// when it has none) and secret, sent as a bearer token for OAuth2 accounts.
CalDav dav_client_for(const Account& a, const std::string& secret);

// A Depth 0 PROPFIND that follows up to two redirects (301, 302, 307, 308)
// as long as they stay on the client's origin, where its credentials belong.
DavResponse dav_propfind_follow(const CalDav& dav, const std::string& url, const std::string& body);

}  // namespace orvane
