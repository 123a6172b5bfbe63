/*
 * Flattens libetpan's nested attribute list of one FETCH response into a plain ImapFetched. A
 * single pass hands dynamic items to the flag reader and static ones to the reader of UID, size
 * and body. Both write only what they find, so whatever a response lacks keeps its default. The
 * body is borrowed, not copied, so the result must not outlive the response.
 */
#include "transport/imap_fetched.h"

namespace orvane {

namespace {

void read_flags(const mailimap_msg_att_dynamic* dyn, ServerFlags& flags) {
  if (!dyn || !dyn->att_list) return;
  for (clistiter* it = clist_begin(dyn->att_list); it; it = clist_next(it)) {
    auto* fetched = static_cast<mailimap_flag_fetch*>(clist_content(it));
    if (fetched->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !fetched->fl_flag) continue;
    switch (fetched->fl_flag->fl_type) {
      case MAILIMAP_FLAG_SEEN:
        flags.seen = true;
        break;
      case MAILIMAP_FLAG_FLAGGED:
        flags.flagged = true;
        break;
      case MAILIMAP_FLAG_ANSWERED:
        flags.answered = true;
        break;
      case MAILIMAP_FLAG_DELETED:
        flags.deleted = true;
        break;
      case MAILIMAP_FLAG_DRAFT:
        flags.draft = true;
        break;
      default:
        break;
    }
  }
}

void read_static(const mailimap_msg_att_static* st, ImapFetched& out) {
  switch (st->att_type) {
    case MAILIMAP_MSG_ATT_UID:
      out.uid = st->att_data.att_uid;
      break;
    case MAILIMAP_MSG_ATT_RFC822_SIZE:
      out.has_size = true;
      out.size = st->att_data.att_rfc822_size;
      break;
    case MAILIMAP_MSG_ATT_BODY_SECTION: {
      const mailimap_msg_att_body_section* section = st->att_data.att_body_section;
      // The first body section wins; a repeated one is ignored.
      if (!section || out.has_body) break;
      out.has_body = true;
      out.body = section->sec_body_part;
      // A null body part still leaves has_body set, with length 0, so an empty message is stored
      // rather than skipped as bodiless.
      out.body_length = section->sec_body_part ? section->sec_length : 0;
      break;
    }
    default:
      break;
  }
}

}  // namespace

ImapFetched imap_read_fetched(const mailimap_msg_att* att) {
  ImapFetched out;
  if (!att || !att->att_list) return out;
  for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    // read_flags checks its pointer itself; read_static does not, hence the test in the other
    // branch.
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC)
      read_flags(item->att_data.att_dyn, out.flags);
    else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static)
      read_static(item->att_data.att_static, out);
  }
  return out;
}

}  // namespace orvane
