#include "transport/smtp_send.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "transport/connection.h"

namespace orvane {

namespace {

constexpr size_t kStreamBuffer = 8192;
constexpr int kPasswordMechanisms =
    MAILSMTP_AUTH_CRAM_MD5 | MAILSMTP_AUTH_PLAIN | MAILSMTP_AUTH_LOGIN | MAILSMTP_AUTH_DIGEST_MD5;

// A CR or LF in an address would end the MAIL or RCPT command early and
// let the rest run as a command of its own. The account's address comes
// from the client or the provider's id_token unchecked, so it is checked
// here, at the door to the wire, with the recipients.
bool envelope_safe(const Account& account, const std::vector<std::string>& recipients) {
  auto has_break = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (has_break(account.email)) return false;
  for (const std::string& r : recipients)
    if (has_break(r)) return false;
  return true;
}

// The first advertised password mechanism in the library's own order of
// preference. Its SASL call sends the name it is given as the AUTH
// argument, so it must be given exactly one.
const char* password_mechanism(int advertised) {
  const struct {
    int flag;
    const char* name;
  } mechanisms[] = {{MAILSMTP_AUTH_CRAM_MD5, "CRAM-MD5"},
                    {MAILSMTP_AUTH_PLAIN, "PLAIN"},
                    {MAILSMTP_AUTH_LOGIN, "LOGIN"},
                    {MAILSMTP_AUTH_DIGEST_MD5, "DIGEST-MD5"}};
  for (const auto& m : mechanisms)
    if (advertised & m.flag) return m.name;
  return "PLAIN";
}

bool authenticate(mailsmtp* session, const Account& account, const std::string& credential,
                  bool xoauth2) {
  if (xoauth2)
    return mailsmtp_oauth2_authenticate(session, account.username.c_str(), credential.c_str()) ==
           MAILSMTP_NO_ERROR;
  return mailesmtp_auth_sasl(session, password_mechanism(session->auth),
                             account.smtp_host.c_str(), nullptr, nullptr, account.username.c_str(),
                             account.username.c_str(), credential.c_str(),
                             nullptr) == MAILSMTP_NO_ERROR;
}

// The library ends the data with CR LF "." CR LF whatever the message ends
// with, so a message's own final CR LF would arrive as an extra empty line:
// that one is left to the terminator.
size_t without_final_crlf(const std::string& message) {
  bool ends_crlf = message.size() >= 2 && message.compare(message.size() - 2, 2, "\r\n") == 0;
  return ends_crlf ? message.size() - 2 : message.size();
}

// The code of a reply, read line by line to its last line; 0 when not even
// one line came.
int read_reply_code(mailstream* stream) {
  MMAPString* buffer = mmap_string_new("");
  if (!buffer) return 0;
  int code = 0;
  while (const char* line = mailstream_read_line_remove_eol(stream, buffer)) {
    size_t n = std::strlen(line);
    if (n > 0 && std::isdigit(static_cast<unsigned char>(line[0])))
      code = std::atoi(std::string(line, std::min<size_t>(n, 3)).c_str());
    if (n > 3 && line[3] == ' ') break;
  }
  mmap_string_free(buffer);
  return code;
}

}  // namespace

int smtp_ehlo(mailsmtp* session) {
  char name[256];
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    if (std::strchr(name, '.') != nullptr) return mailsmtp_init(session);
  }
  return mailsmtp_init_with_ip(session, 1);
}

bool smtp_starttls_upgrade(mailsmtp* session, mailstream* plain, int fd, const std::string& host,
                           std::string& err) {
  netmail_runtime_init();
  static const char kCommand[] = "STARTTLS\r\n";
  if (mailstream_write(plain, kCommand, 10) != 10 || mailstream_flush(plain) == -1) {
    err = "SMTP STARTTLS write failed";
    return false;
  }
  if (read_reply_code(plain) != 220) {
    err = "SMTP STARTTLS rejected by server";
    return false;
  }
  // The plain stream owns fd and closes it with itself; TLS goes on over a
  // duplicate of the same connection.
  int tls_fd = fd < 0 ? -1 : ::dup(fd);
  if (tls_fd < 0) {
    err = "SMTP STARTTLS upgrade failed";
    return false;
  }
  std::string tls_err;
  mailstream_low* low = tls_wrap_fd(tls_fd, host, tls_err);
  if (!low) {
    ::close(tls_fd);
    err = tls_err.empty() ? "SMTP STARTTLS upgrade failed (TLS stream unavailable)" : tls_err;
    return false;
  }
  mailstream* secure = mailstream_new(low, kStreamBuffer);
  if (!secure) {
    mailstream_low_close(low);
    mailstream_low_free(low);
    err = "SMTP STARTTLS upgrade failed";
    return false;
  }
  session->stream = secure;
  mailstream_close(plain);
  return true;
}

bool smtp_send(const Account& account, const std::string& message,
               const std::vector<std::string>& recipients, const std::string& credential,
               bool xoauth2, std::string& err, std::string& category) {
  netmail_runtime_init();
  if (!envelope_safe(account, recipients)) {
    err = "SMTP envelope address contains a line break; not sent";
    category = "local";
    return false;
  }
  auto fail = [&](mailsmtp* session, bool quit, const std::string& text, const char* cat) {
    if (quit) mailsmtp_quit(session);
    mailsmtp_free(session);
    err = text;
    category = cat;
    return false;
  };

  mailsmtp* session = mailsmtp_new(0, nullptr);
  if (!session) {
    err = "cannot connect to SMTP host";
    category = "network";
    return false;
  }
  int fd = -1;
  std::string tls_err;
  mailstream* stream = account.smtp_tls
                           ? open_tls_stream(account.smtp_host, account.smtp_port, tls_err)
                           : open_plain_stream(account.smtp_host, account.smtp_port, fd);
  if (!stream)
    return fail(session, false, tls_err.empty() ? "cannot connect to SMTP host" : tls_err, "network");
  // On a failed greeting the library closes the stream itself.
  if (mailsmtp_connect(session, stream) != MAILSMTP_NO_ERROR)
    return fail(session, false, "SMTP greeting failed", "network");
  if (smtp_ehlo(session) != MAILSMTP_NO_ERROR)
    return fail(session, true, "SMTP EHLO failed", "server");

  if (!account.smtp_tls && (session->esmtp & MAILSMTP_ESMTP_STARTTLS)) {
    std::string upgrade_err;
    if (!smtp_starttls_upgrade(session, session->stream, fd, account.smtp_host, upgrade_err))
      return fail(session, true, upgrade_err.empty() ? "SMTP STARTTLS upgrade failed" : upgrade_err,
                  "network");
    if (smtp_ehlo(session) != MAILSMTP_NO_ERROR)
      return fail(session, true, "SMTP EHLO after STARTTLS failed", "server");
  }

  if ((xoauth2 || (session->auth & kPasswordMechanisms)) &&
      !authenticate(session, account, credential, xoauth2))
    return fail(session, true, "SMTP authentication rejected", "auth");

  if (mailsmtp_mail(session, account.email.c_str()) != MAILSMTP_NO_ERROR)
    return fail(session, true, "SMTP MAIL FROM rejected by server", "server");
  for (const std::string& rcpt : recipients)
    if (mailsmtp_rcpt(session, rcpt.c_str()) != MAILSMTP_NO_ERROR)
      return fail(session, true, "SMTP RCPT rejected by server", "server");
  if (mailsmtp_data(session) != MAILSMTP_NO_ERROR)
    return fail(session, true, "SMTP DATA rejected by server", "server");
  if (mailsmtp_data_message(session, message.data(), without_final_crlf(message)) !=
      MAILSMTP_NO_ERROR)
    return fail(session, true, "SMTP message body rejected by server", "server");
  mailsmtp_quit(session);
  mailsmtp_free(session);
  return true;
}

}  // namespace orvane
