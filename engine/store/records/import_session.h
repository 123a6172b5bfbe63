#pragma once
// One bulk-import session. What a session has already taken in is kept as
// (session id, kind, reference) items in the store, with no record of their
// own.

#include <cstdint>
#include <string>

namespace orvane {

struct ImportSession {
  std::string id;  // made with make_id("imp")
  std::string account_id;
  std::string state = "active";  // also "finished" and "aborted"
  bool account_created = false;  // the import created the account
  int64_t folders_declared = 0;
  int64_t messages_accepted = 0;
  int64_t messages_skipped = 0;
  int64_t drafts_imported = 0;
  int64_t created_at = 0;  // epoch seconds; 0 stores the current time
};

}  // namespace orvane
