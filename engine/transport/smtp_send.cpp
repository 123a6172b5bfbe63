#include "transport/smtp_send.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>

#include "message/ascii_address.h"
#include "store/base/text.h"
#include "transport/connection.h"
#include "transport/net_connect.h"
#include "transport/sign_in_forms.h"

// Exported by the mail library (and kept in its list of symbols) but
// declared only in its private header: the way to greet a server with an
// argument of the engine's own, the reply then read and parsed as the
// library reads its own EHLO's.
extern "C" {
int mailsmtp_send_command(mailsmtp* session, char* command);
int mailsmtp_read_response(mailsmtp* session);
int mailesmtp_parse_ehlo(mailsmtp* session);
}

namespace orvane {

namespace {

constexpr size_t kMaxEnvelopeAddress = 254;
constexpr int kCredentialRefused = 535;
// How long the reply to the final "." may take: a server may check the
// whole message before it answers, and giving up earlier leaves a message
// that may have been delivered looking like one that was not.
constexpr int kDataReplySeconds = 10 * 60;

// The library's SASL password mechanisms in its own order of preference.
const struct {
  int flag;
  const char* name;
} kPasswordMechanisms[] = {{MAILSMTP_AUTH_CRAM_MD5, "CRAM-MD5"},
                           {MAILSMTP_AUTH_PLAIN, "PLAIN"},
                           {MAILSMTP_AUTH_LOGIN, "LOGIN"},
                           {MAILSMTP_AUTH_DIGEST_MD5, "DIGEST-MD5"}};

bool offers_password_mechanism(const mailsmtp* session) {
  return std::any_of(std::begin(kPasswordMechanisms), std::end(kPasswordMechanisms),
                     [&](const auto& m) { return (session->auth & m.flag) != 0; });
}

// The sign-in mechanisms named on the AUTH lines of the EHLO reply the
// session still holds, each once, in the server's order. The library
// tracks only the password mechanisms it knows.
std::vector<std::string> offered_mechanisms(const mailsmtp* session) {
  std::vector<std::string> names;
  if (!session->response) return names;
  std::istringstream lines(session->response);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 5 || strncasecmp(line.c_str(), "AUTH", 4) != 0) continue;
    if (line[4] != ' ' && line[4] != '=') continue;
    std::istringstream words(line.substr(5));
    std::string word;
    while (words >> word) {
      word = ascii_upper(printable_line(word));
      if (!word.empty() && std::find(names.begin(), names.end(), word) == names.end()) names.push_back(word);
    }
  }
  return names;
}

bool offers_xoauth2(const mailsmtp* session) {
  const std::vector<std::string> names = offered_mechanisms(session);
  return std::find(names.begin(), names.end(), "XOAUTH2") != names.end();
}

// The failure of one step: the error text, its category, whether the
// message may have been delivered all the same, and whether the session
// must end without QUIT (in the middle of the data, where a QUIT would be
// read as more of the message).
struct Failure {
  std::string text;
  const char* category;
  bool delivery_unknown = false;
  bool hang_up = false;
};

// The server's last reply as the library keeps it, code and text; empty
// when the last step got no reply.
std::string last_reply(const mailsmtp* session) {
  if (session->response_code == 0) return "";
  return std::to_string(session->response_code) + " " + (session->response ? session->response : "");
}

// A refused sign-in, with the server's own words for it (without the
// secret, should they echo it).
Failure authentication_rejected(const mailsmtp* session, const Account& account,
                                const std::string& credential) {
  return Failure{with_server_reply("SMTP authentication rejected", account.smtp_host, last_reply(session),
                                   sign_in_forms(account.username, credential)),
                 "auth"};
}

// Password authentication, one advertised mechanism after the other: a
// mechanism can fail for reasons of its own (no SASL plug-in here, a
// server that advertises it but cannot run it), but a refused credential
// ends the trying, since every other mechanism would be refused too.
std::optional<Failure> authenticate_password(mailsmtp* session, const Account& account,
                                             const std::string& password) {
  for (const auto& m : kPasswordMechanisms) {
    if (!(session->auth & m.flag)) continue;
    session->response_code = 0;
    int r = mailesmtp_auth_sasl(session, m.name, account.smtp_host.c_str(), nullptr, nullptr,
                                account.username.c_str(), account.username.c_str(),
                                password.c_str(), nullptr);
    if (r == MAILSMTP_NO_ERROR) return std::nullopt;
    if (r == MAILSMTP_ERROR_STREAM)
      return Failure{"SMTP connection lost during authentication", "network"};
    if (session->response_code == kCredentialRefused) break;
  }
  return authentication_rejected(session, account, password);
}

// The mailbox of an envelope address: the part inside the angle brackets
// of a "Name <mailbox>" entry, else the entry trimmed, with its domain in
// A-labels. None, with why in err, when it cannot go into MAIL or RCPT: a
// CR, LF or NUL would end the command early and let the rest run as a
// command of its own, RFC 5321 allows no path beyond 254 bytes, and an
// address without an ASCII form needs SMTPUTF8, which the mail library
// cannot ask for. role ("from", "to") names what the address is in err.
std::optional<std::string> envelope_mailbox(const std::string& entry, const char* role,
                                            std::string& err) {
  auto unusable = [&] {
    err = "SMTP envelope address is empty, longer than 254 bytes or holds CR, LF or NUL; not sent";
    return std::nullopt;
  };
  if (entry.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return unusable();
  std::string a = trim(entry);
  size_t open = a.rfind('<');
  if (!a.empty() && a.back() == '>' && open != std::string::npos)
    a = trim(a.substr(open + 1, a.size() - open - 2));
  if (a.empty()) return unusable();
  std::string problem;
  std::optional<std::string> ascii = ascii_address(a, problem);
  if (!ascii) {
    err = std::string("cannot send ") + role + " " + a + ": " + problem + "; not sent";
    return std::nullopt;
  }
  if (ascii->size() > kMaxEnvelopeAddress) return unusable();
  return ascii;
}

// A mailbox as a server tells mailboxes apart: the part before the last
// "@" as written, the domain without case.
std::string mailbox_key(const std::string& mailbox) {
  const size_t at = mailbox.rfind('@');
  if (at == std::string::npos) return mailbox;
  return mailbox.substr(0, at + 1) + ascii_lower(mailbox.substr(at + 1));
}

// The data of message: every line that starts with "." given another one,
// so that none reads as the end of the data, and the whole ended by a line
// break. The library would do the same, but in the call that also writes
// the final "."; the submission needs a moment between the two (send_data).
std::string data_lines(const std::string& message) {
  std::string out;
  out.reserve(message.size() + 2);
  bool line_start = true;
  for (char c : message) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  if (!line_start) out += "\r\n";
  return out;
}

// A reply read line by line to its last line: the code (0 when not even
// one line came) and the reply as "<code> <text of each line>", the texts
// joined by spaces. A line continues the reply only with a '-' after the
// code.
struct Reply {
  int code = 0;
  std::string text;
};

Reply read_reply(mailstream* stream) {
  Reply reply;
  MMAPString* buffer = mmap_string_new("");
  if (!buffer) return reply;
  std::string texts;
  while (const char* line = mailstream_read_line_remove_eol(stream, buffer)) {
    size_t n = std::strlen(line);
    const bool coded = n > 0 && std::isdigit(static_cast<unsigned char>(line[0]));
    if (coded) reply.code = std::atoi(std::string(line, std::min<size_t>(n, 3)).c_str());
    const char* text = !coded ? line : n > 4 ? line + 4 : "";
    if (*text != '\0') texts += (texts.empty() ? "" : " ") + std::string(text);
    if (n <= 3 || line[3] != '-') break;
  }
  mmap_string_free(buffer);
  reply.text = reply.code == 0 ? texts : std::to_string(reply.code) + " " + texts;
  return reply;
}

// The message, its final ".", then the server's verdict. A server that
// loses the connection before the final "." throws away what it got, so
// the message may be with it only from the moment that "." is written:
// that is when progress hears of it.
std::optional<Failure> send_data(mailsmtp* session, const std::string& message,
                                 const SmtpProgress& progress, const std::function<Failure(const char*, const std::string&)>& refused) {
  const Failure lost{"SMTP connection lost while sending the message; not sent", "network"};
  session->response_code = 0;
  const int data = mailsmtp_data(session);
  if (data == MAILSMTP_ERROR_STREAM) return lost;
  if (data != MAILSMTP_NO_ERROR) return refused("SMTP DATA rejected by server", last_reply(session));
  const std::string lines = data_lines(message);
  if (mailstream_send_data_crlf(session->stream, lines.data(), lines.size(), session->progr_rate,
                                session->progr_fun) == -1 ||
      mailstream_flush(session->stream) == -1)
    return lost;
  if (progress && !progress(SmtpStage::sending))
    return Failure{"cannot record that the message is being sent; not sent", "local", false, true};
  if (mailstream_write(session->stream, ".\r\n", 3) != 3 || mailstream_flush(session->stream) == -1)
    return lost;
  stream_set_io_timeout(session->stream, kDataReplySeconds);
  const Reply verdict = read_reply(session->stream);
  const int code = verdict.code;
  stream_set_io_timeout(session->stream, kIoTimeoutSeconds);
  if (code == 250) {
    // Before QUIT, which a server may take its time to answer.
    if (progress) progress(SmtpStage::accepted);
    return std::nullopt;
  }
  if (code == 0)
    return Failure{"SMTP server did not answer the end of the message; delivery status unknown",
                   "network", true};
  return refused("SMTP message body rejected by server", verdict.text);
}

// Everything of one session after the greeting; the caller sends QUIT and
// frees the session. fd is the plain socket, -1 for implicit TLS.
std::optional<Failure> submit(mailsmtp* session, int fd, const Account& account,
                              const std::string& message, const std::vector<std::string>& mailboxes,
                              const std::string& credential, bool xoauth2,
                              const SmtpProgress& progress) {
  if (smtp_ehlo(session) != MAILSMTP_NO_ERROR) return Failure{"SMTP EHLO failed", "server"};
  // A plain connection is upgraded whenever the server offers it, whatever
  // the account's flag says: for some providers a plain account means
  // STARTTLS on the submission port.
  if (!account.smtp_tls && (session->esmtp & MAILSMTP_ESMTP_STARTTLS)) {
    std::string upgrade_err;
    if (!smtp_starttls_upgrade(session, session->stream, fd, account.smtp_host, upgrade_err))
      return Failure{upgrade_err.empty() ? "SMTP STARTTLS upgrade failed" : upgrade_err, "network"};
    if (smtp_ehlo(session) != MAILSMTP_NO_ERROR)
      return Failure{"SMTP EHLO after STARTTLS failed", "server"};
  } else if (!account.smtp_tls && !peer_is_loopback(fd)) {
    // Someone in the path can strip STARTTLS (and AUTH) from the offer and
    // take the mail itself: neither the credential nor the message goes in
    // clear to a server elsewhere. Only a loopback peer is trusted so.
    return Failure{"SMTP server offers no STARTTLS and is not on this machine; nothing is sent in clear",
                   "network"};
  }

  // From here on the connection is verified TLS or stays on this machine,
  // so no one in the path took AUTH out of the offer: a server that asks
  // for no password (a local relay, one that lets senders in by address)
  // gets the message without one. A token is for its provider's sign-in
  // alone: a server without XOAUTH2 is not the account's.
  if (xoauth2 && !offers_xoauth2(session))
    return Failure{"SMTP server offers no XOAUTH2 sign-in; the message is not sent without it", "network"};
  bool signed_in = false;
  if (xoauth2) {
    // 0x01 separates the fields of the XOAUTH2 initial response, and CR or
    // LF would end its line: a control byte in either value would add
    // fields or commands of its own.
    if (has_control_byte(account.username) || has_control_byte(credential))
      return Failure{"the user name or access token contains a control byte; not sent to the SMTP server",
                     "auth"};
    session->response_code = 0;
    if (mailsmtp_oauth2_authenticate(session, account.username.c_str(), credential.c_str()) !=
        MAILSMTP_NO_ERROR)
      return authentication_rejected(session, account, credential);
    signed_in = true;
  } else if (!credential.empty() && offers_password_mechanism(session)) {
    if (std::optional<Failure> f = authenticate_password(session, account, credential)) return f;
    signed_in = true;
  }

  // A refusal of the envelope or the message, in the server's words. Sent
  // without a sign-in to a server that offers only mechanisms this account
  // cannot use (XOAUTH2 or GSSAPI to a password account: the provider has
  // turned passwords off), it is most likely the missing sign-in the
  // server refuses, which only the user can set right.
  const std::vector<std::string> unusable = signed_in ? std::vector<std::string>{} : offered_mechanisms(session);
  const std::vector<std::string> hidden = sign_in_forms(account.username, credential);
  auto refused = [&](const char* what, const std::string& reply) {
    std::string text = with_server_reply(what, account.smtp_host, reply, hidden);
    if (unusable.empty()) return Failure{text, "server"};
    std::string offered;
    for (const std::string& name : unusable) offered += (offered.empty() ? "" : ", ") + name;
    return Failure{text + "; not signed in: this account can sign in with none of the mechanisms the server offers (" +
                       offered + ")",
                   "auth"};
  };
  session->response_code = 0;
  if (mailsmtp_mail(session, mailboxes[0].c_str()) != MAILSMTP_NO_ERROR)
    return refused("SMTP MAIL FROM rejected by server", last_reply(session));
  for (size_t i = 1; i < mailboxes.size(); ++i) {
    session->response_code = 0;
    if (mailsmtp_rcpt(session, mailboxes[i].c_str()) != MAILSMTP_NO_ERROR)
      return refused("SMTP RCPT rejected by server", last_reply(session));
  }
  return send_data(session, message, progress, refused);
}

}  // namespace

std::string ehlo_argument(int fd) {
  char name[256];
  if (gethostname(name, sizeof name) == 0) {
    name[sizeof name - 1] = '\0';
    if (std::strchr(name, '.') != nullptr && !has_control_byte(name) && std::strchr(name, ' ') == nullptr)
      return name;
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  char text[INET6_ADDRSTRLEN] = "";
  if (fd >= 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    if (local.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&local);
      if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text)) return std::string("[") + text + "]";
    } else if (local.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&local);
      // An IPv4 address reached through an IPv6 socket is written as IPv4.
      if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr) &&
          inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text))
        return std::string("[") + text + "]";
      if (inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text)) return std::string("[IPv6:") + text + "]";
    }
  }
  return "[127.0.0.1]";
}

int smtp_ehlo(mailsmtp* session) {
  // The library writes only an IPv4 address literal: from an IPv6 address
  // it would send no greeting at all. So the engine greets with its own
  // argument, and the library reads the reply as it reads its own.
  const std::string argument = ehlo_argument(mailstream_low_get_fd(mailstream_get_low(session->stream)));
  session->esmtp = 0;
  session->auth = MAILSMTP_AUTH_NOT_CHECKED;
  std::string ehlo = "EHLO " + argument + "\r\n";
  if (mailsmtp_send_command(session, ehlo.data()) == -1) return MAILSMTP_ERROR_STREAM;
  switch (mailsmtp_read_response(session)) {
    case 250:
      return mailesmtp_parse_ehlo(session);
    case 0:
      return MAILSMTP_ERROR_STREAM;
  }
  // A server that knows no EHLO is greeted the old way.
  std::string helo = "HELO " + argument + "\r\n";
  if (mailsmtp_send_command(session, helo.data()) == -1) return MAILSMTP_ERROR_STREAM;
  switch (mailsmtp_read_response(session)) {
    case 250:
      return MAILSMTP_NO_ERROR;
    case 0:
      return MAILSMTP_ERROR_STREAM;
    default:
      return MAILSMTP_ERROR_UNEXPECTED_CODE;
  }
}

bool smtp_starttls_upgrade(mailsmtp* session, mailstream* plain, int fd, const std::string& host,
                           std::string& err) {
  netmail_runtime_init();
  static const char kCommand[] = "STARTTLS\r\n";
  if (mailstream_write(plain, kCommand, 10) != 10 || mailstream_flush(plain) == -1) {
    err = "SMTP STARTTLS write failed";
    return false;
  }
  Reply reply = read_reply(plain);
  if (reply.code != 220) {
    err = with_server_reply("SMTP STARTTLS rejected by server", host, reply.text);
    return false;
  }
  std::string tls_err;
  mailstream* secure = starttls_stream(fd, host, tls_err);
  if (!secure) {
    err = tls_err.empty() ? "SMTP STARTTLS upgrade failed" : tls_err;
    return false;
  }
  session->stream = secure;
  mailstream_close(plain);
  return true;
}

std::string smtp_host_problem(const Account& account) {
  if (!account.smtp_host.empty()) return "";
  return "no SMTP server is set for this account (smtp_host is empty); not sent";
}

bool smtp_envelope(const Account& account, const std::vector<std::string>& recipients,
                   std::vector<std::string>& mailboxes, std::string& err) {
  std::vector<std::string> entries{account.email};
  entries.insert(entries.end(), recipients.begin(), recipients.end());
  mailboxes.clear();
  std::set<std::string> recipient_keys;
  for (size_t i = 0; i < entries.size(); ++i) {
    std::optional<std::string> mailbox = envelope_mailbox(entries[i], i == 0 ? "from" : "to", err);
    if (!mailbox) return false;
    // A recipient named twice (in To and Cc, say) gets the message once.
    // The server compares domains without case; the part before the "@"
    // is the receiving host's to read, and may name two mailboxes where
    // only its case differs, so it is compared as written.
    if (i > 0 && !recipient_keys.insert(mailbox_key(*mailbox)).second) continue;
    mailboxes.push_back(*mailbox);
  }
  return true;
}

bool smtp_send(const Account& account, const std::string& message,
               const std::vector<std::string>& recipients, const std::string& credential,
               bool xoauth2, std::string& err, std::string& category, bool& delivery_unknown,
               const SmtpProgress& progress) {
  netmail_runtime_init();
  delivery_unknown = false;
  std::vector<std::string> mailboxes;
  if (std::string problem = smtp_host_problem(account); !problem.empty()) {
    err = problem;
    category = "local";
    return false;
  }
  if (!smtp_envelope(account, recipients, mailboxes, err)) {
    category = "local";
    return false;
  }

  mailsmtp* session = mailsmtp_new(0, nullptr);
  if (!session) {
    err = "cannot open an SMTP session";
    category = "local";
    return false;
  }
  int fd = -1;
  std::string cause;
  mailstream* stream = account.smtp_tls
                           ? open_tls_stream(account.smtp_host, account.smtp_port, cause)
                           : open_plain_stream(account.smtp_host, account.smtp_port, fd, cause);
  std::optional<Failure> failure;
  if (!stream) {
    failure = Failure{"cannot connect to the SMTP server: " + cause, "network"};
  } else if (mailsmtp_connect(session, stream) != MAILSMTP_NO_ERROR) {
    // On a failed greeting the library closes the stream itself.
    failure = Failure{greeting_failure("SMTP", account.smtp_host, account.smtp_port), "network"};
  } else {
    failure = submit(session, fd, account, message, mailboxes, credential, xoauth2, progress);
    if (!failure || !failure->hang_up) mailsmtp_quit(session);
  }
  mailsmtp_free(session);
  if (!failure) return true;
  err = failure->text;
  category = failure->category;
  delivery_unknown = failure->delivery_unknown;
  return false;
}

}  // namespace orvane
