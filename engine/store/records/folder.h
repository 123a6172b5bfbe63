#pragma once
// One mailbox of an account and its JSON view for clients.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "store/base/json_util.h"

namespace orvane {

struct Folder {
  std::string id;
  std::string account_id;
  std::string path;         // the server's mailbox name, unique within the account
  std::string special_use;  // the server's special-use flag, e.g. "\\Sent"
  int64_t uidvalidity = 0;
  int64_t highest_uid = 0;
  int64_t unread = 0;  // kept by Store::refresh_folder_counts
  int64_t total = 0;
  // The IMAP watermark seen at the last synchronisation; wm_valid says
  // whether one was stored at all.
  int64_t wm_uidnext = 0;
  int64_t wm_exists = 0;
  int64_t wm_modseq = 0;
  bool wm_condstore = false;
  bool wm_qresync = false;
  bool wm_valid = false;
  // Whether the server holds the folder, as far as the engine knows: listed
  // at the last folder list, or made here and on its way there. False for a
  // folder only this store holds: one an import made, or one the server
  // stopped listing that still holds imports or messages whose changes are
  // not written yet. No message the server holds is moved into such a one.
  bool on_server = true;
  // Whether the folder can hold messages: false for one the server lists
  // \Noselect (a level of the hierarchy that only holds other folders).
  bool selectable = true;
};

// The folder as clients see it; highest_uid and the watermark are sync
// bookkeeping and stay inside the engine.
json folder_json(const Folder& f);

// Whether path is parent itself or one of its sub-folders; servers
// separate levels with "." or "/".
bool path_within(const std::string& path, const std::string& parent);

// The path after the last "/", or the whole path when it has none.
std::string last_path_component(const std::string& path);

// Among folders (in path order) the first whose special use contains role
// (when role is not empty), else the first whose last path component is
// exactly one of names; empty when none is. A role outranks any name, so a
// sub-folder that only carries a role's name ("Archive/Inbox") never wins
// over the folder the server marks with that role. Only "/" separates
// components.
std::string folder_by_role_or_name(const std::vector<Folder>& folders, const std::string& role,
                                   std::initializer_list<std::string_view> names);

}  // namespace orvane
