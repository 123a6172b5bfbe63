/*
 * Exercises the opening, securing and login of IMAP sessions, then what is read from them:
 * extensions, namespaces and folder roles. Most tests talk to a Dovecot server whose ports, names
 * and log path come from peers::port and peers::value; ImapRelay or NotImapListener takes its
 * place where a test needs an answer Dovecot would not give. Checks go beyond return values: a
 * flag set in the callback tells whether a session was handed out, and the server's log or the
 * relay's record of client lines tells what was sent. For the log, the end offset must be taken
 * before connecting and the client port while the session is open, since both select the lines
 * read afterwards.
 */
#include "transport/imap_session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "peers/imap_relay.h"
#include "peers/peers_env.h"

namespace orvane {
namespace {

// With TLS the host is given as localhost, without it as 127.0.0.1. The error texts expected below
// repeat the host, so a change here has to be carried into them.
Account dovecot_account(bool tls) {
  Account a;
  a.imap_host = tls ? "localhost" : "127.0.0.1";
  a.imap_port = peers::port(tls ? "IMAPS_PORT" : "IMAP_PORT");
  a.imap_tls = tls;
  a.username = peers::value("IMAP_USER");
  return a;
}

std::string password() { return peers::value("IMAP_PASSWORD"); }

// The local port of the session's connection: Dovecot logs it as rport=.
int client_port(mailimap* session) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  getsockname(mailstream_low_get_fd(mailstream_get_low(session->imap_stream)),
              reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Dovecot's log lines about one client connection, once the server has
// logged its end (the log is written by a process of its own).
// Where the server's log ends now: a session's lines are read from there,
// since an earlier connection from the same client port (ports are reused
// over a long run) left lines with the same tag before it.
std::streamoff server_log_end() {
  // Opened with ate, the file is positioned at its end, so tellg gives its present size. A log
  // that cannot be opened counts as 0, and the later read then starts at the top.
  std::ifstream log(peers::value("DOVECOT_LOG"), std::ios::ate);
  return log ? std::streamoff(log.tellg()) : 0;
}

std::vector<std::string> server_log_of(int port, std::streamoff since) {
  // The trailing comma keeps one port from matching a longer one: "rport=4100," is not found in a
  // line with "rport=41001,".
  const std::string tag = "rport=" + std::to_string(port) + ",";
  std::vector<std::string> lines;
  // The log may lag behind the connection, so it is polled for up to ten seconds. At the deadline
  // the lines found so far are returned, possibly none, which is why callers check before they
  // index.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each pass opens the log anew and reads again from since, so lines kept from the pass before
    // would appear twice.
    lines.clear();
    std::ifstream log(peers::value("DOVECOT_LOG"));
    log.seekg(since);
    bool ended = false;
    for (std::string line; std::getline(log, line);) {
      if (line.find(tag) == std::string::npos) continue;
      lines.push_back(line);
      // Either line settles the wait: Login: for a session that got in, Disconnected for one that
      // ended without logging in. The rest of the log is still read in the same pass, so later
      // lines of the connection are kept too.
      ended = ended || line.find("Login:") != std::string::npos ||
              line.find("Disconnected") != std::string::npos;
    }
    if (ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lines;
}

bool has(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Index of the first line holding text, or -1.
int position(const std::vector<std::string>& lines, const std::string& text) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
  return -1;
}

// Trust is set up before each test, so one that unsets ORVANE_TLS_CA_FILE does not spoil the next.
class ImapSession : public ::testing::Test {
 protected:
  void SetUp() override { peers::trust_test_ca(); }
};

TEST_F(ImapSession, ImplicitTlsLoginWorksOnlyWithTheTrustedCa) {
  bool ran = false;
  std::string err;
  // The assignment is also the return value, so ran and the callback's result agree, and ran stays
  // false if no session was handed out.
  auto select_inbox = [&](mailimap* s) { return ran = mailimap_select(s, "INBOX") == MAILIMAP_NO_ERROR; };
  EXPECT_TRUE(with_session(dovecot_account(true), password(), false, select_inbox, err)) << err;
  EXPECT_TRUE(ran);

  // Account and password stay the same, so the failure below can come only from the certificate.
  // ran is cleared because the first session left it true.
  unsetenv("ORVANE_TLS_CA_FILE");
  ran = false;
  EXPECT_FALSE(with_session(dovecot_account(true), password(), false, select_inbox, err));
  EXPECT_FALSE(ran);
  EXPECT_EQ(err, "cannot connect to the IMAP server: TLS certificate verification failed for "
                 "localhost: the server certificate is not trusted (self-signed or issued by an "
                 "unknown authority); connection refused (a private certificate authority is "
                 "trusted once ORVANE_TLS_CA_FILE names its certificate file)");
}

TEST_F(ImapSession, CallbackResultAndErrorComeBack) {
  std::string err;
  // The login itself works here, so false has to be the callback's own result, and the text it
  // wrote to err must still be there once the session has been closed.
  EXPECT_FALSE(with_session(dovecot_account(true), password(), false,
                            [&](mailimap*) { err = "callback failed"; return false; }, err));
  EXPECT_EQ(err, "callback failed");
}

TEST_F(ImapSession, LoginFailuresAreWorded) {
  struct Case {
    // Selects the login method: secret is sent as a password when false and as an XOAUTH2 token
    // when true.
    bool oauth;
    std::string secret;
    bool ok;
    const char* error;
  };
  // The accepted token is the prefix followed by the account's user name. The same prefix followed
  // by bob has the right form but belongs to another user, and it is refused in the same words as
  // a malformed token.
  const Case cases[] = {
      {false, "wrong", false, "IMAP login rejected by server (localhost answered: Authentication failed.)"},
      {true, peers::value("OAUTH_TOKEN_PREFIX") + peers::value("IMAP_USER"), true, ""},
      {true, "not-a-valid-token", false, "XOAUTH2 login rejected by server (localhost answered: Authentication failed.)"},
      {true, peers::value("OAUTH_TOKEN_PREFIX") + "bob", false,
       "XOAUTH2 login rejected by server (localhost answered: Authentication failed.)"},
  };
  for (const Case& c : cases) {
    bool ran = false;
    std::string err;
    EXPECT_EQ(with_session(dovecot_account(true), c.secret, c.oauth,
                           [&](mailimap*) { return ran = true; }, err),
              c.ok)
        << c.secret;
    // A refused login must not reach the callback, so ran has to match ok in each row.
    EXPECT_EQ(ran, c.ok);
    EXPECT_EQ(err, c.error) << c.secret;
  }
}

TEST_F(ImapSession, IdGoesBeforeLoginOnlyToProvidersThatRequireIt) {
  struct Case {
    const char* profile;
    bool sends_id;
  };
  const Case cases[] = {{"qq", true}, {"163", true}, {"", false}, {"selfhosted", false}, {"gmail", false}};
  for (const Case& c : cases) {
    Account a = dovecot_account(false);
    a.provider_profile = c.profile;
    int port = 0;
    std::string err;
    // Taken before the connection is made, so that all lines of this session lie behind the
    // offset.
    const std::streamoff since = server_log_end();
    // The port doubles as the callback's result: a nonzero port converts to true. It is fetched
    // here because the socket is gone once with_session returns.
    ASSERT_TRUE(with_session(a, password(), false, [&](mailimap* s) { return port = client_port(s); }, err))
        << err;
    auto lines = server_log_of(port, since);
    int id = position(lines, "ID sent: name=Orvane, version=0.1.0, vendor=Orvane");
    int login = position(lines, "Login: user=<alice>");
    // Without this line the log was not seen in full, and the -1 expected where no ID is sent
    // would hold for the wrong reason.
    ASSERT_GE(login, 0) << c.profile;
    if (c.sends_id) {
      // Needed beside the comparison below: a missing ID line has position -1, which would pass as
      // being before the login.
      EXPECT_GE(id, 0) << c.profile;
      EXPECT_LT(id, login) << c.profile;
    } else {
      EXPECT_EQ(id, -1) << c.profile;
    }
  }
}

TEST_F(ImapSession, PlainAccountLogsInOverStarttls) {
  int port = 0;
  std::string err;
  const std::streamoff since = server_log_end();
  ASSERT_TRUE(with_session(dovecot_account(false), password(), false,
                           [&](mailimap* s) { return port = client_port(s); }, err))
      << err;
  auto lines = server_log_of(port, since);
  int login = position(lines, "Login: user=<alice>, method=PLAIN");
  // Has to stop the test on failure, since login is used as an index next and may be -1.
  ASSERT_GE(login, 0);
  // Dovecot marks a connection that went through TLS with ", TLS," in its log.
  EXPECT_NE(lines[login].find(", TLS,"), std::string::npos) << lines[login];
}

// What a plain session does with what the server (here a relay in front of
// it) offers: no credential goes out in clear but to a loopback peer
// without STARTTLS, and a STARTTLS that fails never falls back to clear.
TEST_F(ImapSession, PlainSessionNeverFallsBackToClearText) {
  // An empty result means the rule has no answer of its own for the line. Otherwise the client's
  // tag is repeated, since IMAP matches replies to commands by it: "a1 STARTTLS" gets "a1 NO
  // STARTTLS is not available now".
  auto refuse_starttls = [](const std::string& line) -> std::string {
    if (line.find(" STARTTLS") == std::string::npos) return "";
    return line.substr(0, line.find(' ')) + " NO STARTTLS is not available now\r\n";
  };
  // A go-ahead with an answer of someone's own behind it, which the client
  // would read as if it had come over TLS.
  auto inject_after_go_ahead = [](const std::string& line) -> std::string {
    if (line.find(" STARTTLS") == std::string::npos) return "";
    // Both lines are one answer, so the CAPABILITY line follows the go-ahead in clear, before any
    // handshake could have taken place.
    return line.substr(0, line.find(' ')) + " OK Begin TLS negotiation now\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n";
  };
  const struct {
    const char* name;
    // keep_starttls serves twice: it sets up the relay and is also the expectation further down,
    // where TLS must have begun if it is set and a clear login is allowed if it is not.
    ImapRelay::Rules rules;
    bool trusted;
    const char* error;  // empty: logged in
  } cases[] = {
      {"no STARTTLS, loopback", {}, true, ""},
      {"STARTTLS and LOGINDISABLED", {.add_capabilities = {"LOGINDISABLED"}, .keep_starttls = true},
       true, ""},
      {"STARTTLS refused", {.answer = refuse_starttls, .keep_starttls = true}, true,
       "IMAP STARTTLS rejected by server (127.0.0.1 answered: STARTTLS is not available now)"},
      {"data injected after the go-ahead", {.answer = inject_after_go_ahead, .keep_starttls = true}, true,
       "IMAP server 127.0.0.1 sent more after its STARTTLS answer, before TLS began (as someone in the path "
       "adding data would); connection refused"},
      {"STARTTLS to an untrusted certificate", {.keep_starttls = true}, false,
       "TLS certificate verification failed for 127.0.0.1: the server certificate is not trusted "
       "(self-signed or issued by an unknown authority); connection refused (a private "
       "certificate authority is trusted once ORVANE_TLS_CA_FILE names its certificate file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.trusted) unsetenv("ORVANE_TLS_CA_FILE");
    ImapRelay relay(c.rules);
    Account a = dovecot_account(false);
    a.imap_port = relay.port();
    std::string err;
    bool ran = false;
    EXPECT_EQ(with_session(a, password(), false, [&](mailimap*) { return ran = true; }, err),
              *c.error == '\0');
    EXPECT_EQ(err, c.error);
    std::vector<std::string> clear = relay.client_lines();
    if (ran) {
      // Checked for opened sessions only, because the failing rows break off at different points
      // around the handshake.
      EXPECT_EQ(has(clear, "<TLS>"), c.rules.keep_starttls);
    }
    // Before TLS took over, a LOGIN only where the peer is trusted in clear.
    EXPECT_EQ(has(clear, "LOGIN") || has(clear, "AUTHENTICATE"), !c.rules.keep_starttls)
        << clear.back();
    // Restores what an untrusted row took away, so that the rows do not depend on their order.
    peers::trust_test_ca();
  }
}

// A server that echoes what it was sent in its refusal of a login: the
// password, or the XOAUTH2 answer that carries the token, never reaches the
// error text (the account's status and its sync record are made of it).
TEST_F(ImapSession, ALoginRefusalDoesNotRepeatTheSecret) {
  ImapRelay relay({.answer = [](const std::string& line) -> std::string {
    const std::string tag = line.substr(0, line.find(' '));
    // The spaces on both sides make this match the command word after the tag, not a part of some
    // longer word.
    if (line.find(" LOGIN ") == std::string::npos && line.find(" AUTHENTICATE ") == std::string::npos)
      return "";
    // Everything behind the tag and its space is sent back: "a1 LOGIN alice pw" is answered with
    // "a1 NO [AUTHENTICATIONFAILED] not accepted: LOGIN alice pw", so the secret is in the
    // server's reply.
    return tag + " NO [AUTHENTICATIONFAILED] not accepted: " + line.substr(tag.size() + 1) + "\r\n";
  }});
  Account a = dovecot_account(false);
  a.imap_port = relay.port();
  for (const bool oauth : {false, true}) {
    SCOPED_TRACE(oauth ? "XOAUTH2" : "LOGIN");
    const std::string secret = oauth ? "valid-token-for-alice" : password();
    std::string err;
    // The callback would return true, so a false result can come only from the refused login.
    EXPECT_FALSE(with_session(a, secret, oauth, [](mailimap*) { return true; }, err));
    // Just the secret is masked. The command and the user name stay readable, and the bracketed
    // response code is left out of the text.
    EXPECT_EQ(err, oauth ? "XOAUTH2 login rejected by server (127.0.0.1 answered: not accepted: AUTHENTICATE "
                           "XOAUTH2 ***)"
                         : "IMAP login rejected by server (127.0.0.1 answered: not accepted: LOGIN alice ***)");
  }
}

TEST_F(ImapSession, UnsafeUserNameIsNeverSent) {
  // Sent as it stands, the first name would end the LOGIN line and start a second command. The
  // last one is built with its length, 6, because a plain literal would be cut at the NUL to
  // "ali".
  const std::string names[] = {"alice\r\na2 DELETE INBOX", "alice\n", std::string("ali\0ce", 6)};
  for (const std::string& name : names) {
    Account a = dovecot_account(false);
    a.username = name;
    std::string err;
    // The session is set up before the login is refused; note its port.
    mailimap* s = nullptr;
    const std::streamoff since = server_log_end();
    // Opening and login are called one by one instead of through with_session, so that the port
    // can be read although no login succeeds. The session therefore has to be closed by hand.
    ASSERT_EQ(imap_open_session(a, s, err), ImapOpen::opened);
    int port = client_port(s);
    std::string category;
    EXPECT_FALSE(imap_login_any(s, a, password(), false, err, category));
    EXPECT_EQ(err, "the user name contains a line break or NUL byte; not sent to the IMAP server");
    EXPECT_EQ(category, "auth");
    // The XOAUTH2 answer carries the user name as well, so the token login has to refuse the same
    // names as the password login.
    EXPECT_FALSE(imap_login_any(s, a, "valid-token-for-alice", true, err, category));
    // Closed before the log is read: without a login, the wait in server_log_of can end early only
    // at the Disconnected line, which the server writes once the connection is over.
    imap_close_session(s);
    auto lines = server_log_of(port, since);
    EXPECT_TRUE(has(lines, "no auth attempts")) << (lines.empty() ? "" : lines.back());
  }
}

TEST_F(ImapSession, UnsafeValuesAreRefused) {
  struct Case {
    std::string value;
    bool safe;
  };
  // Quotes, spaces, non-ASCII text and even an empty value pass. CR, LF and NUL are what is
  // refused, each tested by itself or in a pair, and a value that passes must leave err empty.
  const Case cases[] = {
      {"INBOX", true},
      {"Projects/2024 \"Q1\"", true},
      {"日本語", true},
      {"", true},
      {"INBOX\r\na2 DELETE Trash", false},
      {"INBOX\n", false},
      {"INBOX\r", false},
      {std::string("IN\0BOX", 6), false},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(imap_check_arg(c.value, "the folder name", err), c.safe) << c.value;
    EXPECT_EQ(err, c.safe ? "" : "the folder name contains a line break or NUL byte; not sent to the IMAP server");
  }
}

// A loopback listener that answers one connection with a line that is no
// IMAP greeting, then hangs up: a corner no real server shows on demand.
struct NotImapListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  std::thread thread;
  NotImapListener() {
    // sin_port stays 0, which lets the system pick a free port; getsockname reads the choice back
    // below.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd, 1);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // Started after listen, so a client can connect at once: it waits in the backlog until accept
    // takes it.
    thread = std::thread([this] {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) return;
      const char reply[] = "HTTP/1.0 400 Bad Request\r\n\r\n";
      (void)!::write(c, reply, sizeof(reply) - 1);
      ::close(c);
    });
  }
  // The order matters. On Linux shutdown wakes an accept that is still waiting, so join cannot
  // hang if no client came, and the descriptor is closed only when the thread no longer uses it.
  ~NotImapListener() {
    ::shutdown(fd, SHUT_RDWR);
    thread.join();
    ::close(fd);
  }
};

TEST_F(ImapSession, SessionSetUpFailures) {
  auto never = [](mailimap*) {
    ADD_FAILURE() << "callback ran";
    return true;
  };
  std::string err;
  Account a = dovecot_account(false);
  // Declared outside the block because the port is needed in the expected text after the listener
  // has gone.
  std::string peer;
  {
    NotImapListener listener;
    a.imap_port = listener.port;
    peer = "127.0.0.1:" + std::to_string(listener.port);
    EXPECT_FALSE(with_session(a, password(), false, never, err));
    EXPECT_EQ(err, peer + " closed the connection or did not greet as an IMAP server; check the "
                          "port");
  }
  // Gone now: nothing listens there, with or without TLS.
  const std::string refused = "cannot connect to the IMAP server: " + peer +
                              " refused the connection; check the port and that the server is "
                              "running";
  EXPECT_FALSE(with_session(a, password(), false, never, err));
  EXPECT_EQ(err, refused);
  // The refusal happens at the TCP connect, before TLS plays a part, so the wording must not
  // change.
  a.imap_tls = true;
  EXPECT_FALSE(with_session(a, password(), false, never, err));
  EXPECT_EQ(err, refused);
}

TEST_F(ImapSession, EnableAndNamespacesOfARealServer) {
  std::string err;
  CondstoreQresync enabled;
  std::vector<NsPrefix> namespaces;
  ASSERT_TRUE(with_session(dovecot_account(true), password(), false, [&](mailimap* s) {
    enabled = enable_condstore_qresync(s);
    namespaces = session_namespaces(s);
    return true;
  }, err)) << err;
  EXPECT_TRUE(enabled.condstore);
  EXPECT_TRUE(enabled.qresync);
  // Stops the test on any other count, since both entries are indexed below.
  ASSERT_EQ(namespaces.size(), 2u);
  EXPECT_EQ(namespaces[0].prefix, "");
  EXPECT_EQ(namespaces[0].delimiter, '/');
  EXPECT_EQ(namespaces[0].id, 0);
  EXPECT_EQ(namespaces[1].prefix, peers::value("IMAP_PUBLIC_PREFIX"));
  EXPECT_EQ(namespaces[1].id, 1);
  EXPECT_EQ(namespace_id_of(namespaces, "INBOX"), 0);
  // namespace_id_of is given just the prefixes and a path, so this folder need not exist on the
  // server.
  EXPECT_EQ(namespace_id_of(namespaces, "Public/shared-folder"), 1);
}

TEST_F(ImapSession, SpecialUseOfListedFolders) {
  std::string err;
  std::map<std::string, std::string> roles;
  ASSERT_TRUE(with_session(dovecot_account(true), password(), false, [&](mailimap* s) {
    clist* list = nullptr;
    if (mailimap_list(s, "", "*", &list) != MAILIMAP_NO_ERROR) return false;
    for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
      auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
      // Name and role are copied into the map, so the list can be freed before the checks are
      // made.
      roles[entry->mb_name] = special_use_of(entry, entry->mb_name);
    }
    mailimap_list_result_free(list);
    return true;
  }, err)) << err;
  EXPECT_EQ(roles["INBOX"], "\\Inbox");  // by name: Dovecot sends no \Inbox
  // Looking up a folder that was not listed adds an empty role to the map, so a missing folder
  // fails its check like one with a wrong role.
  EXPECT_EQ(roles["Sent"], "\\Sent");
  EXPECT_EQ(roles["Drafts"], "\\Drafts");
  EXPECT_EQ(roles["Trash"], "\\Trash");
  EXPECT_EQ(roles["Junk"], "\\Junk");
  EXPECT_EQ(roles["Archive"], "\\Archive");
}

// A LIST entry with the given flags, as the IMAP client would build it.
struct ListEntry {
  mailimap_mailbox_list* entry;
  // Flags and names are passed on as strdup copies because the entry owns them:
  // mailimap_mailbox_list_free in the destructor frees them along with it, which string literals
  // would not survive.
  ListEntry(std::initializer_list<const char*> flags, const char* name) {
    clist* oflags = clist_new();
    for (const char* f : flags)
      clist_append(oflags, mailimap_mbx_list_oflag_new(MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT, strdup(f)));
    entry = mailimap_mailbox_list_new(mailimap_mbx_list_flags_new(MAILIMAP_MBX_LIST_FLAGS_NO_SFLAG, oflags, 0),
                                      '/', strdup(name));
  }
  ~ListEntry() { mailimap_mailbox_list_free(entry); }
};

TEST_F(ImapSession, SpecialUseAttributeOrNameRules) {
  struct Case {
    std::initializer_list<const char*> flags;
    const char* name;
    // Empty where neither a flag nor the name gives a role, as for Notes with its Marked flag.
    const char* role;
  };
  const Case cases[] = {
      {{"sent"}, "Outbox copies", "\\Sent"},          // lower case, no backslash
      {{"\\SENT"}, "Outbox copies", "\\Sent"},
      {{"HasNoChildren", "Junk"}, "Bulk", "\\Junk"},  // the first special-use flag counts
      {{"HasNoChildren"}, "&XfJT0ZAB-", "\\Sent"},    // no attribute: the decoded name decides
      {{}, "Deleted Messages", "\\Trash"},
      {{"Marked"}, "Notes", ""},
      {{"Flagged"}, "Starred", "\\Flagged"},
  };
  for (const Case& c : cases) {
    ListEntry e(c.flags, c.name);
    EXPECT_EQ(special_use_of(e.entry, c.name), c.role) << c.name;
  }
}

TEST_F(ImapSession, NamespaceOfAPath) {
  // The empty prefix fits any path and catches what the others leave: "SharedX" continues past
  // "Shared" without a delimiter, so it falls to id 0. "Users" has no delimiter of its own, so the
  // next character of the path has to be one.
  const std::vector<NsPrefix> ns = {{"", '/', 0}, {"Shared/", '/', 1}, {"Other.", '.', 2}, {"Users", '/', 3}};
  struct Case {
    const char* path;
    int id;
  };
  const Case cases[] = {
      {"INBOX", 0},
      {"Shared/Team", 1},   // the longer prefix wins
      {"Shared", 1},        // the prefix without its delimiter
      {"SharedX", 0},
      {"Other.x", 2},
      {"Users/bob", 3},     // prefix without delimiter, next character is one
      {"Usersbob", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(namespace_id_of(ns, c.path), c.id) << c.path;
  // With no empty prefix in the list there is nothing to fall back on, and -1 reports that no
  // namespace fits.
  EXPECT_EQ(namespace_id_of({}, "INBOX"), -1);
  EXPECT_EQ(namespace_id_of({{"Shared/", '/', 0}}, "INBOX"), -1);
}

}  // namespace
}  // namespace orvane
