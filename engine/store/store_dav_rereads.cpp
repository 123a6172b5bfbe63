#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::dav_reread_note(const std::string& account_id, const std::string& collection_id,
                            const std::string& href, const std::string& etag) {
  std::lock_guard lock(mu);
  // A row of its own each time (a new rowid): a sync that read the note
  // before leaves this one for the next.
  Statement st(db, "INSERT OR REPLACE INTO dav_rereads(account_id,collection_id,href,etag) VALUES(?,?,?,?)");
  st.bind_all(account_id, collection_id, href_normal_form(href), etag);
  return st.run();
}

std::vector<DavReread> Store::dav_rereads(const std::string& collection_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT rowid, href, etag FROM dav_rereads WHERE collection_id=? ORDER BY href");
  st.bind_all(collection_id);
  std::vector<DavReread> out;
  while (st.next_row()) out.push_back({st.int64(0), st.text(1), st.text(2)});
  return out;
}

bool Store::dav_rereads_done(const std::vector<DavReread>& rereads) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  for (const DavReread& r : rereads) {
    Statement st(db, "DELETE FROM dav_rereads WHERE rowid=?");
    st.bind_all(r.row);
    if (!st.run()) return false;
  }
  return sp.release();
}

}  // namespace orvane
