/*
 * Builds the table of provider profiles on first use and answers lookups by id or host and
 * questions about sent mail and folder roles. all_profiles owns the table for the rest of the
 * program, and profile_by_id and profile_for hand out a pointer or reference into it, valid
 * because nothing changes the table once built. resolve_special_use does not consult the table: it
 * works from the folder's name and attribute alone.
 */
#include "transport/provider_profiles.h"

#include <algorithm>

#include "store/base/text.h"

namespace orvane {

namespace {

bool contains(const std::string& text, const char* word) {
  return text.find(word) != std::string::npos;
}

// False for an empty text, since no word passed here is empty; an account without a host thus ends
// up with the self-hosted profile.
bool contains_any(const std::string& text, std::initializer_list<const char*> words) {
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return contains(text, w); });
}

bool is_gmail_host(const std::string& lower_host) {
  return contains_any(lower_host, {"gmail", "googlemail"});
}

// Fields a profile leaves unset keep the struct's defaults, such as TLS on ports 993 and 465 and
// false flags. push_back copies, so a profile must be complete before it goes in.
std::vector<ProviderProfile> build_profiles() {
  std::vector<ProviderProfile> table;

  ProviderProfile gmail;
  gmail.id = "gmail";
  gmail.display_name = "Gmail";
  gmail.imap_host = "imap.gmail.com";
  gmail.smtp_host = "smtp.gmail.com";
  gmail.auth_methods = {"xoauth2", "password"};
  gmail.oauth_preferred = true;
  gmail.labels_as_folders = true;
  gmail.special_use_reliable = true;
  gmail.delimiter = "/";
  gmail.inbox_name = "INBOX";
  gmail.sent_name = "[Gmail]/Sent Mail";
  gmail.drafts_name = "[Gmail]/Drafts";
  gmail.trash_name = "[Gmail]/Trash";
  gmail.junk_name = "[Gmail]/Spam";
  gmail.archive_name = "[Gmail]/All Mail";
  gmail.extra_system_folders = {"[Gmail]/Important", "[Gmail]/Starred"};
  gmail.notes =
      "Labels appear as folders, so one message can sit in several. System folders carry "
      "SPECIAL-USE attributes. Sign-in is the OAuth browser flow; a password is only a "
      "fallback.";
  gmail.submission_saves_sent = true;
  table.push_back(gmail);

  ProviderProfile qq;
  qq.id = "qq";
  qq.display_name = "QQ Mail";
  qq.imap_host = "imap.qq.com";
  qq.smtp_host = "smtp.qq.com";
  qq.auth_methods = {"auth_code", "password"};
  qq.requires_id = true;
  qq.auth_hint =
      "Per QQ Mail's public IMAP help: third-party clients must send the RFC 2971 ID command "
      "and sign in with an authorization code (not the account password).";
  qq.delimiter = "/";
  qq.inbox_name = "INBOX";
  qq.sent_name = "Sent";
  qq.drafts_name = "Drafts";
  qq.trash_name = "Deleted Messages";
  qq.junk_name = "Junk";
  qq.notes =
      "Folder names may be localised (Chinese) and SPECIAL-USE may be missing, so the name "
      "rules include the Chinese names.";
  table.push_back(qq);

  ProviderProfile netease;
  netease.id = "163";
  netease.display_name = "163 Mail";
  netease.imap_host = "imap.163.com";
  netease.smtp_host = "smtp.163.com";
  netease.auth_methods = {"auth_code", "password"};
  netease.requires_id = true;
  netease.auth_hint =
      "Per 163 Mail's public IMAP help: third-party clients must send the RFC 2971 ID command "
      "and sign in with an authorization code (client password), not the web password.";
  netease.delimiter = "/";
  netease.inbox_name = "INBOX";
  netease.sent_name = "Sent";
  netease.drafts_name = "Drafts";
  netease.trash_name = "Deleted";
  netease.junk_name = "Junk";
  // Reads the local qq, still intact after push_back copied it, so this block must stay below the
  // QQ one.
  netease.notes = qq.notes;
  table.push_back(netease);

  ProviderProfile outlook;
  outlook.id = "outlook";
  outlook.display_name = "Outlook (Microsoft)";
  outlook.imap_host = "outlook.office365.com";
  outlook.smtp_host = "smtp.office365.com";
  // Port and flag belong together: for an account with these values smtp_send opens a plain
  // connection, and submit upgrades it by STARTTLS before any sign-in.
  outlook.smtp_port = 587;
  outlook.smtp_tls = false;
  outlook.auth_methods = {"xoauth2"};
  outlook.oauth_preferred = true;
  outlook.special_use_reliable = true;
  outlook.delimiter = "/";
  outlook.inbox_name = "INBOX";
  outlook.sent_name = "Sent Items";
  outlook.drafts_name = "Drafts";
  outlook.trash_name = "Deleted Items";
  outlook.junk_name = "Junk Email";
  outlook.archive_name = "Archive";
  outlook.notes =
      "Only OAuth sign-in is allowed. Submission is on port 587 with STARTTLS. System folders "
      "normally carry SPECIAL-USE attributes.";
  table.push_back(outlook);

  ProviderProfile selfhosted;
  selfhosted.id = "selfhosted";
  selfhosted.display_name = "Self-hosted (generic / local test server)";
  selfhosted.auth_methods = {"password", "xoauth2"};
  selfhosted.special_use_reliable = true;
  selfhosted.delimiter = ".";
  selfhosted.inbox_name = "INBOX";
  selfhosted.sent_name = "Sent";
  selfhosted.drafts_name = "Drafts";
  selfhosted.trash_name = "Trash";
  selfhosted.junk_name = "Junk";
  selfhosted.archive_name = "Archive";
  selfhosted.notes = "Follows the RFCs; hosts come from the account.";
  table.push_back(selfhosted);

  return table;
}

}  // namespace

const std::vector<ProviderProfile>& all_profiles() {
  // Initialised once, even when several threads make the first call together.
  static const std::vector<ProviderProfile> table = build_profiles();
  return table;
}

const ProviderProfile* profile_by_id(const std::string& id) {
  for (const ProviderProfile& p : all_profiles())
    if (p.id == id) return &p;
  return nullptr;
}

const ProviderProfile& profile_for(const std::string& profile_id, const std::string& imap_host) {
  // A known id beats the host: id "163" with imap.gmail.com still gives the 163 profile.
  if (const ProviderProfile* p = profile_by_id(profile_id)) return *p;
  const std::string host = ascii_lower(imap_host);
  const char* id = "selfhosted";
  if (is_gmail_host(host))
    id = "gmail";
  else if (contains_any(host, {"qq.com", "foxmail"}))
    id = "qq";
  else if (contains_any(host, {"163.com", "126.com", "yeah.net"}))
    id = "163";
  else if (contains_any(host, {"outlook", "office365", "hotmail", "live.com"}))
    id = "outlook";
  // Each id assigned above must name an entry of build_profiles, because the pointer is
  // dereferenced unchecked.
  return *profile_by_id(id);
}

bool profile_requires_id(const ProviderProfile& profile) { return profile.requires_id; }

bool submission_auto_saves_sent(const ProviderProfile& profile, const std::string& smtp_host) {
  // The flag alone is not enough: with the Gmail profile, smtp.example.com still gives false,
  // while smtp.googlemail.com passes the host test below.
  if (!profile.submission_saves_sent) return false;
  const std::string host = ascii_lower(smtp_host);
  if (host.empty()) return false;
  return host == ascii_lower(profile.smtp_host) || is_gmail_host(host);
}

std::string resolve_special_use(const ProviderProfile&, const std::string& name,
                                const std::string& attribute) {
  // A server attribute is returned unchanged. Otherwise the first matching rule wins, so their
  // order counts: "Deleted Spam" becomes \Trash because that rule precedes the junk one.
  if (!attribute.empty()) return attribute;
  const std::string low = ascii_lower(name);
  // The English word must be the whole name, so "Inbox/Sent" goes on to become \Sent.
  if (low == "inbox" || contains(name, "收件箱")) return "\\Inbox";
  // "[Gmail]/All Mail" gets \All here, although the Gmail profile lists it as archive_name.
  if (contains(low, "all mail") || contains_any(name, {"全部邮件", "所有邮件"})) return "\\All";
  if (contains(low, "sent") || contains_any(name, {"已发送", "已发邮件"})) return "\\Sent";
  if (contains(low, "draft") || contains(name, "草稿")) return "\\Drafts";
  // 垃圾箱 (trash) and 垃圾邮件 (junk) begin alike, so shortening either to 垃圾 would mix up the two
  // roles.
  if (contains_any(low, {"trash", "deleted"}) || contains_any(name, {"已删除", "垃圾箱"}))
    return "\\Trash";
  if (contains_any(low, {"junk", "spam"}) || contains(name, "垃圾邮件")) return "\\Junk";
  if (contains(low, "archive") || contains(name, "归档")) return "\\Archive";
  return "";
}

const std::string& imap_id_payload() {
  // The first closing parenthesis at the end belongs to the ID list, the second ends the raw
  // string. The text carries no line break.
  static const std::string payload =
      R"(ID ("name" "Orvane" "version" "0.1.0" "vendor" "Orvane"))";
  return payload;
}

}  // namespace orvane
