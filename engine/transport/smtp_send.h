#pragma once
// SMTP submission: one finished message to an account's SMTP server in one
// session. Implicit TLS, or plain text upgraded with STARTTLS when the
// server offers it; XOAUTH2 or a password through SASL; MAIL FROM, RCPT TO
// for each recipient, DATA (the library does the dot-stuffing); QUIT.

#include <libetpan/libetpan.h>

#include <functional>
#include <string>
#include <vector>

#include "store/records/account.h"

namespace orvane {

// The two moments of a submission a caller may need to record: the server
// has the whole message but its final "." (once that is written the server
// may have taken it; until then a lost connection throws it away), and the
// server accepted it.
enum class SmtpStage { sending, accepted };
// Told each stage as it is reached; false at sending hangs up before the
// final ".", so the message is not sent. Its answer at accepted does not
// matter.
using SmtpProgress = std::function<bool(SmtpStage)>;

// The envelope of a message from account.email to recipients: the mailbox
// of each (of "Name <mailbox>" the part in the angle brackets) with its
// domain in A-labels, the sender first, each recipient once (mailboxes
// that differ only in the case of their domain are one). False with err when an address
// cannot go into MAIL or RCPT: empty, longer than 254 bytes, holding CR, LF
// or NUL, or without an ASCII form (ascii_address.h; err names it).
bool smtp_envelope(const Account& account, const std::vector<std::string>& recipients,
                   std::vector<std::string>& mailboxes, std::string& err);

// Why account cannot send at all: no SMTP server is set (an account may
// only read mail). Empty when it has one.
std::string smtp_host_problem(const Account& account);

// Submits message (CR LF line ends) from account.email to recipients, in
// order, with the envelope of smtp_envelope. A plain connection sends
// nothing beyond EHLO before its STARTTLS upgrade succeeded, unless the
// peer is a loopback address. Logs in as account.username with credential
// (the access token when xoauth2 is set, else the password): a password
// when the server offers a mechanism for it (one that asks for none gets
// the message without), a token always, and a server that offers no
// XOAUTH2 is sent no message. A refused MAIL, RCPT, DATA or message gives
// the server's words; made without a sign-in to a server that offers only
// mechanisms the account cannot use, its text names them, category
// "auth". On failure err says which step failed and
// category is "network", "server", "auth", or "local" for an envelope
// that cannot be sent, an account without an SMTP server
// (smtp_host_problem) or a stage progress refused; delivery_unknown is set
// when the message went out but no verdict came back (it may have been
// delivered).
bool smtp_send(const Account& account, const std::string& message,
               const std::vector<std::string>& recipients, const std::string& credential,
               bool xoauth2, std::string& err, std::string& category, bool& delivery_unknown,
               const SmtpProgress& progress = nullptr);

// What the engine greets an SMTP server with over the socket fd: the
// local host name when it is a domain (it has a dot), else the address
// literal of the socket's own end ("[192.0.2.1]", "[IPv6:2001:db8::1]"),
// and "[127.0.0.1]" when that cannot be read.
std::string ehlo_argument(int fd);

// EHLO with ehlo_argument of the session's socket; HELO with the same
// when EHLO is refused. The library's status (0 = success).
int smtp_ehlo(mailsmtp* session);

// STARTTLS on the session's plain stream, then a verified TLS handshake as
// host over a duplicate of the socket fd; the session continues on the TLS
// stream and the plain stream is closed. False with err when the server
// refused or the upgrade failed (the session then still holds plain).
bool smtp_starttls_upgrade(mailsmtp* session, mailstream* plain, int fd, const std::string& host,
                           std::string& err);

}  // namespace orvane
