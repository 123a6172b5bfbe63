/*
 * Asks the server for message flags, either of a UID window or of what changed since a
 * mod-sequence, and folds the answer into the caller's maps. Both fetches free their request
 * before looking at the result code, then pass the list to one collector and free it. The maps are
 * added to and not cleared first, so successive windows accumulate and a failed fetch leaves them
 * as they were.
 */
#include "transport/imap_flag_fetch.h"

namespace orvane {

void collect_fetch_flags(clist* result, ServerFlagMap& flags, DeclaredSizes& sizes) {
  for (clistiter* it = result ? clist_begin(result) : nullptr; it; it = clist_next(it)) {
    ImapFetched f = imap_read_fetched(static_cast<mailimap_msg_att*>(clist_content(it)));
    // Without a UID the flags cannot be assigned to a message.
    if (f.uid < 1) continue;
    flags[f.uid] = f.flags;
    // The changed-flags fetch does not request sizes; the test keeps an already known size from
    // being overwritten with 0.
    if (f.has_size) sizes[f.uid] = f.size;
  }
}

bool imap_fetch_flag_window(mailimap* session, uint32_t first, uint32_t last, ServerFlagMap& flags,
                            DeclaredSizes& sizes) {
  mailimap_fetch_type* items = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_rfc822_size());
  mailimap_set* set = mailimap_set_new_interval(first, last);
  clist* result = nullptr;
  int rc = mailimap_uid_fetch(session, set, items, &result);
  mailimap_set_free(set);
  mailimap_fetch_type_free(items);
  // After a failed fetch the mail library has freed the list it gave, or
  // never gave one: it is not ours to read or free.
  if (rc != MAILIMAP_NO_ERROR || !result) return false;
  collect_fetch_flags(result, flags, sizes);
  mailimap_fetch_list_free(result);
  return true;
}

bool imap_fetch_changed_flags(mailimap* session, uint64_t modseq, ServerFlagMap& flags,
                              DeclaredSizes& sizes) {
  mailimap_fetch_type* items = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(items, mailimap_fetch_att_new_flags());
  mailimap_set* set = mailimap_set_new_interval(1, 0);  // 1:*
  clist* result = nullptr;
  int rc = mailimap_uid_fetch_changedsince(session, set, items, modseq, &result);
  mailimap_set_free(set);
  mailimap_fetch_type_free(items);
  if (rc != MAILIMAP_NO_ERROR) return false;  // the list is not ours, as above
  // A null list counts as success here, unlike in the window fetch: nothing may have changed since
  // modseq.
  collect_fetch_flags(result, flags, sizes);
  if (result) mailimap_fetch_list_free(result);
  return true;
}

}  // namespace orvane
