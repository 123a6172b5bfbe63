#pragma once
// One IMAP conversation with an account's server: connect (implicit TLS, or
// plain upgraded with STARTTLS when the server offers it), greeting, the ID
// command for providers that want it, login with a password or an OAuth2
// token (XOAUTH2), the work, logout. A session belongs to the thread that
// opened it.

#include <libetpan/libetpan.h>

#include <functional>
#include <string>
#include <vector>

#include "store/records/account.h"

namespace orvane {

// One IMAP namespace as the server announced it.
struct NsPrefix {
  std::string prefix;
  char delimiter = 0;  // 0 when the server sent NIL
  int id = 0;          // 0, 1, 2, ... in the order personal, other users', shared
};

struct CondstoreQresync {
  bool condstore = false;
  bool qresync = false;
};

enum class ImapOpen { opened, no_stream, no_greeting };

// Connects a new session to the account's IMAP server and reads the
// greeting; a plain connection is then upgraded with STARTTLS when the
// server offers it, and without the offer kept only to a loopback peer, so
// no credential ever goes in clear over a network. no_stream: no usable
// connection (none could be had, a TLS refusal, a failed STARTTLS, a server
// elsewhere without STARTTLS); no_greeting: the server did not greet in time
// or not as an IMAP server, and nothing stays open. Either way err says why,
// naming host and port where the connection failed. Only when opened is
// session set.
ImapOpen imap_open_session(const Account& account, mailimap*& session, std::string& err);

// LOGOUT (its answer does not matter) and free; also closes the stream.
void imap_close_session(mailimap* session);

// Runs fn on a logged-in session and logs out afterwards. False with err
// when the session could not be set up; otherwise fn's result, and err is
// whatever fn left in it.
bool with_session(const Account& account, const std::string& secret, bool oauth,
                  const std::function<bool(mailimap*)>& fn, std::string& err);

// The failure text of a command the server refused (result code, as the
// library returned it): what, naming host and giving the server's own text
// for the refusal. After a lost connection or an answer that could not be
// read, the session holds no answer to this command, and only host is named.
// Each text of hidden that the server's words hold is masked.
std::string imap_refusal(const mailimap* session, const std::string& what,
                         const std::string& host, int code, const std::vector<std::string>& hidden = {});

// Sends the ID command when the account's provider requires it, before login.
void maybe_send_imap_id(mailimap* session, const Account& account);

// LOGIN with the password, or AUTHENTICATE XOAUTH2 with the access token.
// On failure err says why (a refusal names the server and gives its words,
// as imap_refusal) and category whose fault it is: "auth" when the server
// refused the credential or it cannot be sent at all, "network" when the
// connection failed on the way.
bool imap_login_any(mailimap* session, const Account& account, const std::string& secret,
                    bool oauth, std::string& err, std::string& category);

// Extensions the one-shot operations use when the server has them.
struct ImapExtensions {
  bool move = false;     // UID MOVE
  bool uidplus = false;  // UID EXPUNGE, COPYUID
  bool labels = false;   // X-GM-EXT-1: the server's folders are labels on one store of mail
};

// What the logged-in server offers, asked with CAPABILITY (the greeting's
// list is from before login and may lack extensions). None when it fails.
ImapExtensions imap_extensions(mailimap* session);

// ENABLE CONDSTORE QRESYNC; what the server confirmed (both false on failure).
CondstoreQresync enable_condstore_qresync(mailimap* session);

// The role of a listed mailbox: its SPECIAL-USE attribute, else what its
// (decoded) name says; "" when neither gives one.
std::string special_use_of(const mailimap_mailbox_list* entry, const std::string& path);

// The SPECIAL-USE attribute the server itself lists for the folder at path
// (LIST "" path), e.g. "\\All"; "" when it lists none or LIST fails. Unlike
// special_use_of, a folder's name never gives it one.
std::string listed_special_use(mailimap* session, const std::string& path);

// The server's namespaces; empty when NAMESPACE fails.
std::vector<NsPrefix> session_namespaces(mailimap* session);

// The id of the namespace path lies in (the longest matching prefix), or -1.
int namespace_id_of(const std::vector<NsPrefix>& namespaces, const std::string& path);

// A CR, LF or NUL in a value put into an IMAP command would end the command
// early and let the rest run as a command of its own. Every folder name,
// Message-ID and user name from outside goes through this before it is
// sent: false, with err naming what, when value holds one of them.
bool imap_check_arg(const std::string& value, const char* what, std::string& err);

}  // namespace orvane
