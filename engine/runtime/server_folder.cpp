/*
 * Maps an account's folder name to a path in the store's folder list, and judges from such a list
 * whether a message may move to a path.
 */
#include "runtime/server_folder.h"

#include "transport/provider_profiles.h"

namespace orvane {

namespace {

// The provider's own name for a role; "" for roles it names nothing for.
std::string default_name(const ProviderProfile& profile, const std::string& role) {
  if (role == "\\Inbox") return profile.inbox_name;
  if (role == "\\Sent") return profile.sent_name;
  if (role == "\\Drafts") return profile.drafts_name;
  if (role == "\\Trash") return profile.trash_name;
  if (role == "\\Junk") return profile.junk_name;
  if (role == "\\Archive") return profile.archive_name;
  return "";
}

}  // namespace

std::string resolve_server_folder(Store& store, const Account& account, const std::string& name) {
  if (name.empty()) return "";
  const std::vector<Folder> folders = store.list_folders(account.id);
  // An exact path wins before any role is considered, so a listed folder is never swapped for
  // another with the same role.
  for (const Folder& f : folders)
    if (f.path == name) return name;
  const ProviderProfile& profile = profile_for(account.provider_profile, account.imap_host);
  const std::string role = resolve_special_use(profile, name, "");
  if (role.empty()) return name;
  for (const Folder& f : folders)
    if (f.special_use == role) return f.path;
  const std::string fallback = default_name(profile, role);
  if (!fallback.empty())
    for (const Folder& f : folders)
      if (f.path == fallback) return fallback;
  // With no match the caller gets its own name back, which the store may not list.
  return name;
}

bool move_destination_known(const std::vector<Folder>& folders, const Message& message,
                            const std::string& path) {
  // A listed folder that is not on the server takes only imported messages.
  for (const Folder& f : folders)
    if (f.path == path) return f.on_server || message.origin == MessageOrigin::import;
  return false;
}

std::string move_destination_refusal(const std::vector<Folder>& folders, const Message& message,
                                     const std::string& path) {
  // This has to come first: the loop below finds nothing for an unlisted path and would return "",
  // meaning no refusal.
  if (!move_destination_known(folders, message, path)) return kDestinationNotFound;
  for (const Folder& f : folders)
    if (f.path == path && !f.selectable) return kDestinationHoldsNoMessages;
  return "";
}

}  // namespace orvane
