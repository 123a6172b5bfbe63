// Filling the plain body of messages that arrived with an HTML part only.

#include "store/base/body_text.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::heal_body_text(const std::string& message_id) {
  Message m;
  if (!get_message(message_id, m) || !m.body_text.empty() || m.body_html.empty()) return false;
  const std::string text = derive_body_text(m.body_text, m.body_html);
  if (text.empty()) return false;

  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return false;
  {
    // Only a body that is still empty is filled: a writer that stored one
    // since the read above keeps its text. The snippet follows the body, as
    // every write of a body keeps it.
    Statement st(db, "UPDATE messages SET body_text=?,snippet=? WHERE id=? AND body_text=''");
    st.bind_all(text, make_snippet(text, m.body_html), message_id);
    if (!st.run() || st.changes() != 1) return false;
  }
  // The body lands searchable or not at all.
  if (!fts_refresh_rows({message_id})) return false;
  return sp.release();
}

int Store::heal_body_text_batch(const std::string& account_id, int limit) {
  if (limit <= 0) return 0;
  std::vector<std::string> ids;
  {
    std::lock_guard lock(mu);
    std::string sql = "SELECT id FROM messages WHERE body_text='' AND body_html<>''";
    if (!account_id.empty()) sql += " AND account_id=?";
    sql += " ORDER BY date_epoch DESC LIMIT ?";
    Statement st(db, sql);
    int pos = 1;
    if (!account_id.empty()) st.bind(pos++, account_id);
    st.bind(pos, limit);
    while (st.next_row()) {
      if (!st.is_null(0)) ids.push_back(st.text(0));
    }
  }
  int healed = 0;
  for (const std::string& id : ids) {
    if (heal_body_text(id)) ++healed;
  }
  return healed;
}

}  // namespace orvane
