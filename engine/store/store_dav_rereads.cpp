#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::dav_reread_note(const std::string& account_id, const std::string& collection_id,
                            const std::string& href) {
  std::lock_guard lock(mu);
  Statement st(db, "INSERT OR IGNORE INTO dav_rereads(account_id,collection_id,href) VALUES(?,?,?)");
  st.bind_all(account_id, collection_id, href_normal_form(href));
  return st.run();
}

std::vector<std::string> Store::dav_rereads(const std::string& collection_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT href FROM dav_rereads WHERE collection_id=? ORDER BY href");
  st.bind_all(collection_id);
  std::vector<std::string> out;
  while (st.next_row()) out.push_back(st.text(0));
  return out;
}

bool Store::dav_rereads_done(const std::string& collection_id, const std::vector<std::string>& hrefs) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  for (const std::string& href : hrefs) {
    Statement st(db, "DELETE FROM dav_rereads WHERE collection_id=? AND href=?");
    st.bind_all(collection_id, href);
    if (!st.run()) return false;
  }
  return sp.release();
}

}  // namespace orvane
