#pragma once
// The forms in which an account's secret travels when it signs in: the
// secret itself, and the base64 of each sign-in answer that carries it.
// A server that echoes what it was sent in its refusal would otherwise put
// the secret into an error text, and from there into the account's status
// and its sync record; with_server_reply masks these forms.

#include <string>
#include <vector>

namespace orvane {

// The secret (a password or an access token) of user, as it is, and as
// base64 in a SASL LOGIN, PLAIN (with and without the user named twice)
// or XOAUTH2 answer and in HTTP Basic credentials. Empty for an empty
// secret.
std::vector<std::string> sign_in_forms(const std::string& user, const std::string& secret);

}  // namespace orvane
