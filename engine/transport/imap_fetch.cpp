#include "transport/imap_fetch.h"

#include <cstdio>
#include <cstdlib>

namespace orvane {

std::vector<FetchBatch> plan_fetch_batches(const std::vector<uint32_t>& uids,
                                           const DeclaredSizes& sizes) {
  std::vector<FetchBatch> batches;
  FetchBatch current;
  for (uint32_t uid : uids) {
    auto found = sizes.find(uid);
    uint64_t size = found == sizes.end() ? 0 : found->second;
    if (!current.uids.empty() && (current.uids.size() >= kFetchBatchMaxUids ||
                                  current.total_size + size > kFetchBatchMaxBytes)) {
      batches.push_back(std::move(current));
      current = FetchBatch{};
    }
    current.uids.push_back(uid);
    current.total_size += size;
  }
  if (!current.uids.empty()) batches.push_back(std::move(current));
  return batches;
}

std::string extract_internaldate(const mailimap_msg_att* att) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (!att || !att->att_list) return "";
  for (clistiter* it = clist_begin(att->att_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(it));
    if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
    const mailimap_msg_att_static* st = item->att_data.att_static;
    if (st->att_type != MAILIMAP_MSG_ATT_INTERNALDATE) continue;
    const mailimap_date_time* dt = st->att_data.att_internal_date;
    if (!dt || dt->dt_year <= 0 || dt->dt_day <= 0) return "";
    const char* month =
        dt->dt_month >= 1 && dt->dt_month <= 12 ? kMonths[dt->dt_month - 1] : kMonths[0];
    // The zone is the "+HHMM" field read as a signed number.
    int zone = std::abs(dt->dt_zone);
    char text[64];
    std::snprintf(text, sizeof(text), "%d %s %d %02d:%02d:%02d %c%02d%02d", dt->dt_day, month,
                  dt->dt_year, dt->dt_hour, dt->dt_min, dt->dt_sec, dt->dt_zone < 0 ? '-' : '+',
                  zone / 100, zone % 100);
    return text;
  }
  return "";
}

bool sync_progress_mark_slow(bool already_slow, int64_t sync_start, int64_t folder_start,
                             int64_t now) {
  return already_slow || (folder_start > 0 && now - folder_start > 120) ||
         (sync_start > 0 && now - sync_start > 600);
}

json sync_progress_json(const SyncProgress& progress, int64_t now) {
  return json{{"added", progress.messages_added},
              {"folder", progress.folder},
              {"folder_index", progress.folder_index},
              {"folder_started_at", progress.folder_start},
              {"folders_total", progress.folders_total},
              {"progress_updated_at", now},
              {"slow", progress.slow}};
}

}  // namespace orvane
