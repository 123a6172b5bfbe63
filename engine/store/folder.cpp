/*
 * Copies seven fields of a Folder into a flat JSON object under keys of the same names.
 */
#include "store/folder.h"

namespace orvane {

json folder_json(const Folder& f) {
  return json{
      {"id", f.id},
      {"account_id", f.account_id},
      {"path", f.path},
      {"special_use", f.special_use},
      {"uidvalidity", f.uidvalidity},
      {"unread", f.unread},
      {"total", f.total},
  };
}

}  // namespace orvane
