// Rows an earlier release stored that its file alone could not tell apart
// (MessageOrigin::undecided): a server copy, or an import under a UID of
// its own. The sync of their folder asks the server: a row whose UID the
// server holds, under the UIDVALIDITY the row was stored under, with the
// same message (the same Message-ID; where neither has one, the same
// Subject, sender and date) is that message's copy; any other row is an
// import and stays. Nothing is decided, and nothing removed, on a guess.

#include <algorithm>
#include <map>

#include "transport/imap_ops.h"
#include "transport/imap_sync_folder.h"

namespace orvane {

namespace {

// Whether the server's message under uid is the stored row, where neither
// has a Message-ID: 1 when it looks as stored, 0 when not, -1 when the
// server could not be asked.
int looks_like_row(SyncRun& run, uint32_t uid, const Message& row) {
  std::vector<bool> same;
  if (!looks_as_stored(run.link.session, {uid}, row, same)) return -1;
  return same.front() ? 1 : 0;
}

}  // namespace

std::unordered_set<uint32_t> decide_undecided_rows(SyncRun& run, const std::string& path,
                                                   std::vector<Message>& heads,
                                                   const ServerFlagMap& server_flags,
                                                   bool uids_outdated) {
  std::map<uint32_t, Message*> asked;  // by UID
  std::vector<std::pair<Message*, MessageOrigin>> decided;
  for (Message& head : heads) {
    if (head.origin != MessageOrigin::undecided) continue;
    const bool askable = head.uid >= 1 && head.uid <= UINT32_MAX && !uids_outdated &&
                         server_flags.count(static_cast<uint32_t>(head.uid)) > 0;
    // The server lacks it under the UIDs it was stored under: no server
    // copy, and so an import.
    if (askable)
      asked[static_cast<uint32_t>(head.uid)] = &head;
    else
      decided.emplace_back(&head, MessageOrigin::import);
  }
  std::unordered_set<uint32_t> same, answered;
  std::vector<uint32_t> uids;
  for (const auto& [uid, head] : asked) uids.push_back(uid);
  std::map<uint32_t, std::string> server_ids;
  if (!uids.empty() && message_ids_of_uids(run.link.session, uids, server_ids)) {
    for (const auto& [uid, head] : asked) {
      auto found = server_ids.find(uid);
      if (found == server_ids.end()) continue;
      if (!head->message_id.empty() || !found->second.empty()) {
        answered.insert(uid);
        if (head->message_id == found->second) same.insert(uid);
      } else if (const int looks = looks_like_row(run, uid, *head); looks >= 0) {
        answered.insert(uid);
        if (looks == 1) same.insert(uid);
      }
    }
  }
  for (uint32_t uid : answered)
    decided.emplace_back(asked[uid], same.count(uid) ? MessageOrigin::server : MessageOrigin::import);

  std::unordered_set<uint32_t> left;
  for (const auto& [uid, head] : asked)
    if (!answered.count(uid)) left.insert(uid);
  for (auto& [head, origin] : decided) {
    if (run.store.decide_origin(head->id, origin))
      head->origin = origin;
    else if (head->uid >= 1 && head->uid <= UINT32_MAX)
      left.insert(static_cast<uint32_t>(head->uid));
  }
  return left;
}

}  // namespace orvane
