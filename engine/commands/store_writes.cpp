/*
 * Groups a command's store writes into one transaction and builds the retryable refusal for when
 * they do not land.
 */
#include "commands/store_writes.h"

namespace orvane {

bool write_together(Store& store, const std::function<bool()>& writes, std::string* err) {
  // The outer transaction's holder does the final commit; on this path err is left untouched.
  if (store.transaction_is_mine()) return store.write_within_transaction(writes);
  if (!store.begin_transaction(Store::Durability::synced, err)) return false;
  bool written = false;
  try {
    written = writes();
  } catch (...) {
    // An open transaction holds the store for every other thread.
    store.rollback_transaction();
    throw;
  }
  if (!written) {
    store.rollback_transaction();
    return false;
  }
  if (store.commit_transaction()) return true;
  // Text already in err, even from before the call, is kept.
  if (err != nullptr && err->empty()) *err = "the change could not be committed";
  return false;
}

json write_failed(const CommandCall& call, const std::string& message, const std::string& owner) {
  return Engine::fail(call.id, "local", message, true, owner);
}

}  // namespace orvane
