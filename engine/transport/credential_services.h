#pragma once
// The names under which the vault keeps an account's secrets; the account
// id is the second half of each entry's key.

namespace orvane {

inline constexpr const char* kPasswordService = "orvane.password";          // IMAP, SMTP and DAV password
// A new password while its change is under way (Store::note_password_change).
inline constexpr const char* kPasswordChangeService = "orvane.password_change";
inline constexpr const char* kAccessService = "orvane.access";              // OAuth access token
inline constexpr const char* kRefreshService = "orvane.refresh";            // OAuth refresh token
inline constexpr const char* kClientSecretService = "orvane.client_secret";  // OAuth client secret
inline constexpr const char* kAccessExpiryService = "orvane.access_expiry";  // decimal epoch seconds

// Every entry an account may have: what goes when the account goes.
inline constexpr const char* kAccountServices[] = {kPasswordService,     kAccessService,
                                                   kRefreshService,      kClientSecretService,
                                                   kAccessExpiryService, kPasswordChangeService};

}  // namespace orvane
