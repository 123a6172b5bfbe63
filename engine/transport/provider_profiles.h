#pragma once
// The mail providers the engine knows by name: whether a provider wants the
// IMAP ID command before login, whether it files submitted mail in Sent by
// itself, its default folder names, and the rules that give a folder its
// role (\Inbox, \Sent, ...) from its name.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct ProviderProfile {
  std::string id;
  std::string display_name;
  std::string imap_host;
  int32_t imap_port = 993;
  bool imap_tls = true;
  std::string smtp_host;
  int32_t smtp_port = 465;
  bool smtp_tls = true;  // false: STARTTLS on the submission port
  std::vector<std::string> auth_methods;  // "xoauth2", "password", "auth_code", preferred first
  bool oauth_preferred = false;
  bool requires_id = false;  // the ID command must follow the greeting, before login
  std::string auth_hint;
  bool labels_as_folders = false;
  bool special_use_reliable = false;
  std::string delimiter;
  std::string inbox_name;
  std::string sent_name;
  std::string drafts_name;
  std::string trash_name;
  std::string junk_name;
  std::string archive_name;  // "" = the provider has none
  std::vector<std::string> extra_system_folders;
  std::string notes;
  bool submission_saves_sent = false;
};

// The five profiles: "gmail", "qq", "163", "outlook", "selfhosted".
const std::vector<ProviderProfile>& all_profiles();

// The profile with exactly this id, or null.
const ProviderProfile* profile_by_id(const std::string& id);

// The account's profile: by id when the id is known, else guessed from the
// IMAP host, else the self-hosted one.
const ProviderProfile& profile_for(const std::string& profile_id, const std::string& imap_host);

bool profile_requires_id(const ProviderProfile& profile);

// True when mail submitted through smtp_host lands in Sent without our append.
bool submission_auto_saves_sent(const ProviderProfile& profile, const std::string& smtp_host);

// The role of a folder: the server's SPECIAL-USE attribute when it sent one,
// else what the folder's name says (English and Chinese names), else "".
std::string resolve_special_use(const ProviderProfile& profile, const std::string& name,
                                const std::string& attribute);

// The ID command line, without tag, that identifies the engine.
const std::string& imap_id_payload();

}  // namespace orvane
