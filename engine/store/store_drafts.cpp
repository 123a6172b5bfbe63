/*
 * Saves, lists, counts and deletes mail drafts in SQLite. A draft is keyed by its id alone, and
 * its recipients, attachment ids and extra data are stored as the JSON text the caller gave.
 * Single drafts are found by walking the full list.
 */
#include <utility>

#include "store/base/clock.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::save_draft(const Draft& d) {
  std::lock_guard lock(mu);
  Statement st(
      db,
      "INSERT INTO drafts(id,account_id,to_json,cc_json,bcc_json,subject,body_html,body_text,"
      "attachment_ids_json,updated_at,extra_json) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
      "ON CONFLICT(id) DO UPDATE SET account_id=excluded.account_id, to_json=excluded.to_json, "
      "cc_json=excluded.cc_json, bcc_json=excluded.bcc_json, subject=excluded.subject, "
      "body_html=excluded.body_html, body_text=excluded.body_text, "
      "attachment_ids_json=excluded.attachment_ids_json, updated_at=excluded.updated_at, "
      "extra_json=excluded.extra_json");
  // An updated_at of 0 means now, while any other value is kept as given; list_drafts sorts by it.
  st.bind_all(d.id, d.account_id, d.to_json, d.cc_json, d.bcc_json, d.subject, d.body_html,
              d.body_text, d.attachment_ids_json, d.updated_at == 0 ? now_epoch() : d.updated_at,
              d.extra_json);
  return st.run();
}

std::vector<Draft> Store::list_drafts(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::string sql =
      "SELECT id,account_id,to_json,cc_json,bcc_json,subject,body_html,body_text,"
      "attachment_ids_json,updated_at,extra_json FROM drafts";
  // An empty account_id lists the drafts of all accounts, which get_draft relies on as it knows
  // only the id.
  if (!account_id.empty()) sql += " WHERE account_id=?";
  sql += " ORDER BY updated_at DESC";
  Statement st(db, sql);
  if (!account_id.empty()) st.bind(1, account_id);
  std::vector<Draft> out;
  while (st.next_row()) {
    Draft d;
    d.id = st.text(0);
    d.account_id = st.text(1);
    d.to_json = st.text(2);
    d.cc_json = st.text(3);
    d.bcc_json = st.text(4);
    d.subject = st.text(5);
    d.body_html = st.text(6);
    d.body_text = st.text(7);
    d.attachment_ids_json = st.text(8);
    d.updated_at = st.int64(9);
    d.extra_json = st.text(10);
    out.push_back(std::move(d));
  }
  return out;
}

bool Store::get_draft(const std::string& id, Draft& out) {
  // Reads every draft, bodies included, to find one; out is untouched when none matches.
  for (Draft& d : list_drafts("")) {
    if (d.id == id) {
      out = std::move(d);
      return true;
    }
  }
  return false;
}

// Counts the account's drafts whose extra names the agent and that have no agent_sends row: of
// three such drafts with one recorded there, the result is 2. Extra that isn't valid JSON yields
// NULL, which equals no agent, so that draft is left out.
int64_t Store::agent_unsent_draft_count(const std::string& agent_id,
                                        const std::string& account_id) {
  std::lock_guard lock(mu);
  // A draft's extra is whatever its writer gave: only JSON is looked into.
  Statement st(db,
               "SELECT COUNT(*) FROM drafts d WHERE d.account_id=? AND "
               "(CASE WHEN json_valid(d.extra_json) THEN json_extract(d.extra_json,'$.agent_id') END)=? "
               "AND NOT EXISTS(SELECT 1 FROM agent_sends s WHERE s.draft_id=d.id)");
  st.bind_all(account_id, agent_id);
  // COUNT gives a row even when nothing matches, so -1 means the query failed and 0 means no
  // drafts.
  return st.next_row() ? st.int64(0) : -1;
}

bool Store::delete_draft(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM drafts WHERE id=?");
  st.bind_all(id);
  // An unknown id returns false too, since no row was changed.
  return st.run() && st.changes() > 0;
}

}  // namespace orvane
