#pragma once
// The OAuth2 token client of accounts that sign in with XOAUTH2: exchanges
// the authorization code of a browser sign-in (with its PKCE verifier) for
// tokens, refreshes the access token, and keeps the tokens and the access
// token's expiry in the credential vault, keyed by account id:
//   "orvane.access"         the access token
//   "orvane.refresh"        the refresh token (written only when a response has a non-empty one)
//   "orvane.client_secret"  the client secret, optional, sent when present
//   "orvane.access_expiry"  decimal epoch seconds
// Response bodies never reach a log, and an answer over 1 MiB is refused,
// as is one whose token holds a control character.
// A token endpoint on plain http may only be on this machine (a loopback
// address): codes, refresh tokens and client secrets never travel in clear
// to another host. The process must have called curl_global_init before
// its first thread.

#include <cstdint>
#include <string>

#include "store/records/account.h"

namespace orvane {

// Exchanges an authorization code at the account's token endpoint, with
// client_secret when it is not empty (else with the stored one, if any). On
// success stores the tokens and the expiry and sets access_token, and email
// when the response carries an id_token. On failure err and category
// ("local", "auth", "network" or "server") say why; an answer refused (a
// token holding a control character among the reasons) stores nothing.
bool oauth_exchange_code(const Account& account, const std::string& code,
                         const std::string& redirect_uri, const std::string& code_verifier,
                         const std::string& client_secret, std::string& access_token,
                         std::string& err, std::string& category, std::string& email);

// Gets a new access token with the stored refresh token and stores it with
// its expiry (and a new refresh token when the response has one). On
// failure err says why and category whose fault it is: "auth" only when
// the user must sign in again (no refresh token stored; the endpoint
// answered 400, 401 or 403, or "invalid_grant"), "network" for a transfer
// that failed or timed out, "server" for any other answer, "local" for the
// vault and the account's settings.
bool oauth_refresh(const Account& account, std::string& access_token, std::string& err,
                   std::string& category);

// Stores when the access token of account_id should count as expired:
// expires_in seconds from now (3600 when not positive), a minute early
// when the token lives longer than two minutes.
void oauth_store_access_expiry(const std::string& account_id, int64_t expires_in);

// True once the stored expiry has passed; false when none is readable.
bool oauth_access_expired(const std::string& account_id);

// The "email" (else "preferred_username") claim of a JWT's payload, read
// without checking its signature, issuer, audience or expiry; "" when the
// token or its payload is malformed.
std::string oauth_id_token_email(const std::string& id_token);

// Percent-encoding of every byte but ASCII letters, digits and "-._~".
std::string url_encode(const std::string& text);

}  // namespace orvane
