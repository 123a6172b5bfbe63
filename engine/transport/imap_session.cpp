#include "transport/imap_session.h"

#include <strings.h>

#include <cstring>

#include "store/base/text.h"
#include "transport/connection.h"
#include "transport/imap_mutf7.h"
#include "transport/net_connect.h"
#include "transport/provider_profiles.h"
#include "transport/sign_in_forms.h"

namespace orvane {

namespace {

const char* const kSpecialUseAttributes[] = {"\\Inbox", "\\Sent",    "\\Drafts",
                                             "\\Trash", "\\Junk",    "\\Archive",
                                             "\\All",   "\\Flagged", "\\Important"};

// Whether a failed command's result code means the server answered it
// (NO or BAD) rather than the connection failing or the answer being
// unreadable.
bool server_answered(int code) {
  return code != MAILIMAP_ERROR_STREAM && code != MAILIMAP_ERROR_PARSE &&
         code != MAILIMAP_ERROR_MEMORY && code != MAILIMAP_ERROR_BAD_STATE;
}

bool connected(int r) {
  return r == MAILIMAP_NO_ERROR || r == MAILIMAP_NO_ERROR_AUTHENTICATED ||
         r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED;
}

// The first SPECIAL-USE attribute among the entry's flags, as the table
// writes it; "" when there is none.
std::string special_use_attribute(const mailimap_mailbox_list* entry) {
  if (!entry->mb_flag || !entry->mb_flag->mbf_oflags) return "";
  for (clistiter* it = clist_begin(entry->mb_flag->mbf_oflags); it; it = clist_next(it)) {
    auto* flag = static_cast<mailimap_mbx_list_oflag*>(clist_content(it));
    if (flag->of_type != MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT || !flag->of_flag_ext) continue;
    std::string name = flag->of_flag_ext;
    if (name.empty() || name[0] != '\\') name.insert(name.begin(), '\\');
    for (const char* attribute : kSpecialUseAttributes)
      if (strcasecmp(name.c_str(), attribute) == 0) return attribute;
  }
  return "";
}

void append_namespaces(const mailimap_namespace_item* item, std::vector<NsPrefix>& out) {
  if (!item || !item->ns_data_list) return;
  for (clistiter* it = clist_begin(item->ns_data_list); it; it = clist_next(it)) {
    auto* info = static_cast<mailimap_namespace_info*>(clist_content(it));
    if (!info->ns_prefix) continue;
    out.push_back({info->ns_prefix, info->ns_delimiter, static_cast<int>(out.size())});
  }
}

bool in_namespace(const NsPrefix& ns, const std::string& path) {
  const std::string& p = ns.prefix;
  const char d = ns.delimiter;
  const bool ends_with_delimiter = d && !p.empty() && p.back() == d;
  if (p.empty() || path == p) return true;
  if (path.compare(0, p.size(), p) == 0 && (ends_with_delimiter || (d && path[p.size()] == d)))
    return true;
  return ends_with_delimiter && path == p.substr(0, p.size() - 1);
}

// Whether the server lists the capability name, asked with CAPABILITY;
// false also when it cannot be asked.
bool offers(mailimap* session, const char* name) {
  mailimap_capability_data* data = nullptr;
  if (mailimap_capability(session, &data) != MAILIMAP_NO_ERROR || !data) return false;
  bool found = false;
  for (clistiter* it = clist_begin(data->cap_list); it && !found; it = clist_next(it)) {
    auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
    found = cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name &&
            strcasecmp(cap->cap_data.cap_name, name) == 0;
  }
  mailimap_capability_data_free(data);
  return found;
}

// A plain connection never carries a credential in clear to anyone but a
// loopback peer: it is upgraded with STARTTLS whenever the server offers
// it, whatever the account's flag says, and a failed upgrade ends it.
// Without the offer (a server without TLS, or someone in the path who took
// it out of the list) only a peer on this machine is trusted in clear.
bool secure_plain_session(mailimap* session, int fd, const std::string& host, std::string& err) {
  if (!offers(session, "STARTTLS")) {
    if (peer_is_loopback(fd)) return true;
    err = "IMAP server offers no STARTTLS and is not on this machine; the credential is not sent "
          "in clear";
    return false;
  }
  if (int r = mailimap_starttls(session); r != MAILIMAP_NO_ERROR) {
    // The library refuses a go-ahead followed by more before TLS: bytes
    // that would be read as if they had come over TLS, as someone in the
    // path who adds them would have them read.
    err = session->imap_stream->read_buffer_len != 0
              ? "IMAP server " + host + " sent more after its STARTTLS answer, before TLS began (as someone in "
                "the path adding data would); connection refused"
              : imap_refusal(session, "IMAP STARTTLS rejected by server", host, r);
    return false;
  }
  std::string tls_err;
  mailstream* secure = starttls_stream(fd, host, tls_err);
  if (!secure) {
    err = tls_err.empty() ? "IMAP STARTTLS upgrade failed" : tls_err;
    return false;
  }
  // Whatever the plain stream still buffered came before the handshake and
  // goes with it.
  mailstream* plain = session->imap_stream;
  session->imap_stream = secure;
  mailstream_close(plain);
  return true;
}

}  // namespace

bool imap_check_arg(const std::string& value, const char* what, std::string& err) {
  if (value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos) return true;
  err = std::string(what) + " contains a line break or NUL byte; not sent to the IMAP server";
  return false;
}

ImapOpen imap_open_session(const Account& account, mailimap*& session, std::string& err) {
  session = nullptr;
  mailstream* stream = nullptr;
  std::string cause;
  int fd = -1;
  if (account.imap_tls) {
    stream = open_tls_stream(account.imap_host, account.imap_port, cause);
  } else {
    stream = open_plain_stream(account.imap_host, account.imap_port, fd, cause);
  }
  if (!stream) {
    err = "cannot connect to the IMAP server: " + cause;
    return ImapOpen::no_stream;
  }
  mailimap* s = mailimap_new(0, nullptr);
  if (!s) {
    mailstream_close(stream);
    err = "cannot open an IMAP session";
    return ImapOpen::no_greeting;
  }
  if (!connected(mailimap_connect(s, stream))) {
    mailimap_free(s);
    err = greeting_failure("IMAP", account.imap_host, account.imap_port);
    return ImapOpen::no_greeting;
  }
  if (!account.imap_tls && !secure_plain_session(s, fd, account.imap_host, err)) {
    imap_close_session(s);
    return ImapOpen::no_stream;
  }
  session = s;
  return ImapOpen::opened;
}

void imap_close_session(mailimap* session) {
  mailimap_logout(session);
  mailimap_free(session);
}

bool with_session(const Account& account, const std::string& secret, bool oauth,
                  const std::function<bool(mailimap*)>& fn, std::string& err) {
  mailimap* session = nullptr;
  switch (imap_open_session(account, session, err)) {
    case ImapOpen::no_stream:
    case ImapOpen::no_greeting:
      return false;
    case ImapOpen::opened:
      break;
  }
  maybe_send_imap_id(session, account);
  std::string category;
  if (!imap_login_any(session, account, secret, oauth, err, category)) {
    imap_close_session(session);
    return false;
  }
  bool ok = fn(session);
  imap_close_session(session);
  return ok;
}

std::string imap_refusal(const mailimap* session, const std::string& what,
                         const std::string& host, int code, const std::vector<std::string>& hidden) {
  const char* reply = server_answered(code) && session->imap_response ? session->imap_response : "";
  return with_server_reply(what, host, reply, hidden);
}

void maybe_send_imap_id(mailimap* session, const Account& account) {
  if (profile_requires_id(profile_for(account.provider_profile, account.imap_host)))
    mailimap_custom_command(session, imap_id_payload().c_str());
}

bool imap_login_any(mailimap* session, const Account& account, const std::string& secret,
                    bool oauth, std::string& err, std::string& category) {
  // A name or secret that can never be sent is the user's to change.
  category = "auth";
  if (!imap_check_arg(account.username, "the user name", err) ||
      !imap_check_arg(secret, oauth ? "the access token" : "the password", err))
    return false;
  int r = MAILIMAP_NO_ERROR;
  if (oauth) {
    // 0x01 separates the fields of the XOAUTH2 payload; in a value it would
    // add fields of its own.
    if (account.username.find('\x01') != std::string::npos ||
        secret.find('\x01') != std::string::npos) {
      err = "the user name or access token contains a control byte; not sent to the IMAP server";
      return false;
    }
    r = mailimap_oauth2_authenticate(session, account.username.c_str(), secret.c_str());
  } else {
    r = mailimap_login(session, account.username.c_str(), secret.c_str());
  }
  if (r == MAILIMAP_NO_ERROR) return true;
  // Only the server's answer refuses the credential; a connection lost on
  // the way says nothing of it, and is told as what it is: the login is
  // tried again like any network failure.
  if (!server_answered(r)) {
    category = "network";
    err = with_server_reply("IMAP connection lost during login", account.imap_host, "");
    return false;
  }
  category = "auth";
  err = imap_refusal(session, oauth ? "XOAUTH2 login rejected by server" : "IMAP login rejected by server",
                     account.imap_host, r, sign_in_forms(account.username, secret));
  return false;
}

ImapExtensions imap_extensions(mailimap* session) {
  ImapExtensions found;
  mailimap_capability_data* data = nullptr;
  if (mailimap_capability(session, &data) != MAILIMAP_NO_ERROR || !data) return found;
  for (clistiter* it = clist_begin(data->cap_list); it; it = clist_next(it)) {
    auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
    if (cap->cap_type != MAILIMAP_CAPABILITY_NAME || !cap->cap_data.cap_name) continue;
    if (strcasecmp(cap->cap_data.cap_name, "MOVE") == 0) found.move = true;
    if (strcasecmp(cap->cap_data.cap_name, "UIDPLUS") == 0) found.uidplus = true;
    if (strcasecmp(cap->cap_data.cap_name, "X-GM-EXT-1") == 0) found.labels = true;
  }
  mailimap_capability_data_free(data);
  return found;
}

CondstoreQresync enable_condstore_qresync(mailimap* session) {
  CondstoreQresync enabled;
  clist* names = clist_new();
  for (const char* name : {"CONDSTORE", "QRESYNC"})
    clist_append(names, mailimap_capability_new(MAILIMAP_CAPABILITY_NAME, nullptr, strdup(name)));
  mailimap_capability_data* wanted = mailimap_capability_data_new(names);
  mailimap_capability_data* result = nullptr;
  if (mailimap_enable(session, wanted, &result) == MAILIMAP_NO_ERROR && result) {
    for (clistiter* it = clist_begin(result->cap_list); it; it = clist_next(it)) {
      auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
      if (cap->cap_type != MAILIMAP_CAPABILITY_NAME || !cap->cap_data.cap_name) continue;
      if (strcasecmp(cap->cap_data.cap_name, "condstore") == 0) enabled.condstore = true;
      if (strcasecmp(cap->cap_data.cap_name, "qresync") == 0) enabled.qresync = true;
    }
  }
  if (result) mailimap_capability_data_free(result);
  mailimap_capability_data_free(wanted);
  return enabled;
}

std::string special_use_of(const mailimap_mailbox_list* entry, const std::string& path) {
  const ProviderProfile& generic = *profile_by_id("selfhosted");
  std::string attribute = special_use_attribute(entry);
  if (!attribute.empty()) return resolve_special_use(generic, path, attribute);
  return resolve_special_use(generic, imap_mutf7_decode(path), "");
}

std::string listed_special_use(mailimap* session, const std::string& path) {
  clist* list = nullptr;
  if (mailimap_list(session, "", path.c_str(), &list) != MAILIMAP_NO_ERROR) return "";
  std::string attribute;
  for (clistiter* it = clist_begin(list); it; it = clist_next(it)) {
    auto* entry = static_cast<mailimap_mailbox_list*>(clist_content(it));
    if (entry->mb_name && path == entry->mb_name) attribute = special_use_attribute(entry);
  }
  mailimap_list_result_free(list);
  return attribute;
}

std::vector<NsPrefix> session_namespaces(mailimap* session) {
  std::vector<NsPrefix> out;
  mailimap_namespace_data* data = nullptr;
  if (mailimap_namespace(session, &data) != MAILIMAP_NO_ERROR || !data) return out;
  append_namespaces(data->ns_personal, out);
  append_namespaces(data->ns_other, out);
  append_namespaces(data->ns_shared, out);
  mailimap_namespace_data_free(data);
  return out;
}

int namespace_id_of(const std::vector<NsPrefix>& namespaces, const std::string& path) {
  const NsPrefix* best = nullptr;
  for (const NsPrefix& ns : namespaces)
    if (in_namespace(ns, path) && (!best || ns.prefix.size() > best->prefix.size())) best = &ns;
  return best ? best->id : -1;
}

}  // namespace orvane
