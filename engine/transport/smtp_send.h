#pragma once
// SMTP submission: one finished message to an account's SMTP server in one
// session. Implicit TLS, or plain text upgraded with STARTTLS when the
// server offers it; XOAUTH2 or a password through SASL; MAIL FROM, RCPT TO
// for each recipient, DATA (the library does the dot-stuffing); QUIT.

#include <libetpan/libetpan.h>

#include <string>
#include <vector>

#include "store/account.h"

namespace orvane {

// Submits message (CR LF line ends) from account.email to recipients, in
// order; of an address "Name <mailbox>" only the mailbox goes into the
// envelope. Logs in as account.username with credential (the access token
// when xoauth2 is set, else the password) when the server offers a
// mechanism for it, and only over TLS or to a loopback peer. On failure err
// says which step failed and category is "network", "server", "auth", or
// "local" for an envelope address the SMTP commands cannot carry;
// delivery_unknown is set when the message went out but no verdict came
// back (it may have been delivered).
bool smtp_send(const Account& account, const std::string& message,
               const std::vector<std::string>& recipients, const std::string& credential,
               bool xoauth2, std::string& err, std::string& category, bool& delivery_unknown);

// EHLO with the local host name when it has a dot, else with the local
// address literal; HELO when EHLO is refused. The library's status (0 =
// success).
int smtp_ehlo(mailsmtp* session);

// STARTTLS on the session's plain stream, then a verified TLS handshake as
// host over a duplicate of the socket fd; the session continues on the TLS
// stream and the plain stream is closed. False with err when the server
// refused or the upgrade failed (the session then still holds plain).
bool smtp_starttls_upgrade(mailsmtp* session, mailstream* plain, int fd, const std::string& host,
                           std::string& err);

}  // namespace orvane
