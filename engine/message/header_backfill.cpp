#include "message/header_backfill.h"

#include <string>
#include <vector>

#include "message/header_text.h"

namespace orvane {

size_t backfill_decoded_headers(Store& store) {
  // A failed begin only costs the single transaction; the rows are still
  // written one by one.
  bool in_transaction = store.begin_transaction();
  std::vector<std::string> changed;
  bool written = true;
  for (const Message& m : store.messages_with_encoded_headers()) {
    std::string subject = decode_rfc2047(m.subject);
    std::string from = decode_rfc2047(m.from);
    if (subject == m.subject && from == m.from) continue;
    if (store.update_message_headers(m.id, subject, from))
      changed.push_back(m.id);
    else
      written = false;
  }
  written = store.fts_refresh_rows(changed) && written;
  if (in_transaction && !store.commit_transaction()) {
    written = false;
    changed.clear();
  }
  // Rows it could not rewrite are read again at the next start.
  if (!written) store.keep_repairs_unchecked();
  return changed.size();
}

}  // namespace orvane
