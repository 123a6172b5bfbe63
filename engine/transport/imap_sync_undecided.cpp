// Rows an earlier release stored that its file alone could not tell apart
// (MessageOrigin::undecided): a server copy, or an import under a UID of
// its own. The sync of their folder asks the server: a row whose UID the
// server holds, under the UIDVALIDITY the row was stored under, with the
// same message (the same Message-ID; where neither has one, the same
// Subject, sender and date) is that message's copy; any other row is an
// import and stays. Nothing is decided, and nothing removed, on a guess.

#include "transport/imap_ops.h"
#include "transport/imap_sync_folder.h"

namespace orvane {

std::unordered_set<uint32_t> decide_undecided_rows(SyncRun& run, const std::string& path,
                                                   std::vector<Message>& heads,
                                                   const ServerFlagMap& server_flags,
                                                   bool uids_outdated) {
  std::vector<Message*> asked;
  std::vector<std::pair<Message*, MessageOrigin>> decided;
  for (Message& head : heads) {
    // A row moved in the store has left the UID it was stored under: the
    // queued move asks the server about it in the folder it came from.
    if (head.origin != MessageOrigin::undecided || head.uid < 1) continue;
    const bool askable = head.uid <= UINT32_MAX && !uids_outdated &&
                         server_flags.count(static_cast<uint32_t>(head.uid)) > 0;
    // The server lacks it under the UIDs it was stored under: no server
    // copy, and so an import.
    if (askable)
      asked.push_back(&head);
    else
      decided.emplace_back(&head, MessageOrigin::import);
  }
  const std::vector<int> answers =
      rows_under_their_uids(run.link.session, {asked.begin(), asked.end()});
  std::unordered_set<uint32_t> left;
  for (size_t i = 0; i < asked.size(); ++i) {
    if (answers[i] < 0)
      left.insert(static_cast<uint32_t>(asked[i]->uid));
    else
      decided.emplace_back(asked[i], answers[i] == 1 ? MessageOrigin::server : MessageOrigin::import);
  }
  for (auto& [head, origin] : decided) {
    if (run.store.decide_origin(head->id, origin))
      head->origin = origin;
    else if (head->uid <= UINT32_MAX)
      left.insert(static_cast<uint32_t>(head->uid));
  }
  return left;
}

}  // namespace orvane
