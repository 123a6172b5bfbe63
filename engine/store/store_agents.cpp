/*
 * Stores agents, their per-account grants, an audit trail, settings, questions put to agents, and
 * the mails they ask to send. Column lists are shared constants, and the row readers turn a result
 * into a record by position, so a list and its reader change together. A send starts as
 * awaiting_confirmation or held; approval moves the first to held with a queue item, and the
 * release pass turns held into released, while reject and recall end it early. Status changes are
 * mostly guarded in the UPDATE's WHERE clause, and steps that touch both a send and its queue item
 * share a savepoint. Several methods call others with the lock held, which needs a mutex the same
 * thread can take again.
 */
#include <utility>

#include "store/sql.h"
#include "store/store.h"

namespace orvane {

namespace {

const char* const kAgentColumns = "id,name,preset,token_hash,created_at,revoked";
const char* const kAuditColumns = "id,ts,agent_id,account_id,tool,target,result,detail";
// Used for the INSERT as well as the SELECTs, so a change of order must also reach the values
// bound in agent_question_add and the indexes in row_question.
const char* const kQuestionColumns =
    "id,agent_id,account_id,text,answer,status,created_at,answered_at";
const char* const kSendColumns =
    "id,agent_id,account_id,draft_id,queue_id,message_id,to_list,subject,status,detail,strict,"
    "created_at,release_at,decided_at,cc_list,bcc_list,mail_json,shown_json";
// What a send is read with: its mail from agent_send_mails, or from its own
// row for a send of an earlier engine.
const char* const kSendReadColumns =
    "id,agent_id,account_id,draft_id,queue_id,message_id,to_list,subject,status,detail,strict,"
    "created_at,release_at,decided_at,cc_list,bcc_list,"
    "COALESCE((SELECT m.mail_json FROM agent_send_mails m WHERE m.send_id=agent_sends.id),"
    "mail_json),shown_json";
// The same without the mail a send carries, which its attachments can make
// large: what listings and the queue pass's promotions read.
const char* const kSendListColumns =
    "id,agent_id,account_id,draft_id,queue_id,message_id,to_list,subject,status,detail,strict,"
    "created_at,release_at,decided_at,cc_list,bcc_list,'',shown_json";

// Joins the two parts with a space; rest starts at FROM and carries its own placeholders.
std::string select_from(const char* columns, const char* rest) {
  return std::string("SELECT ") + columns + " " + rest;
}

AgentRecord row_agent(const Statement& st) {
  AgentRecord a;
  a.id = st.text(0);
  a.name = st.text(1);
  a.preset = st.text(2);
  a.token_hash = st.text(3);
  a.created_at = st.int64(4);
  a.revoked = st.flag(5);
  return a;
}

AgentAudit row_audit(const Statement& st) {
  AgentAudit a;
  a.id = st.text(0);
  a.ts = st.int64(1);
  a.agent_id = st.text(2);
  a.account_id = st.text(3);
  a.tool = st.text(4);
  a.target = st.text(5);
  a.result = st.text(6);
  a.detail = st.text(7);
  return a;
}

AgentQuestion row_question(const Statement& st) {
  AgentQuestion q;
  q.id = st.text(0);
  q.agent_id = st.text(1);
  q.account_id = st.text(2);
  q.text = st.text(3);
  q.answer = st.text(4);
  q.status = st.text(5);
  q.created_at = st.int64(6);
  q.answered_at = st.int64(7);
  return q;
}

// Serves both the full and the listing column sets, which have the same 18 positions. In a
// listing, index 16 is a literal empty string, so mail_json comes back empty while shown_json
// stays at 17.
AgentSend row_send(const Statement& st) {
  AgentSend s;
  s.id = st.text(0);
  s.agent_id = st.text(1);
  s.account_id = st.text(2);
  s.draft_id = st.text(3);
  s.queue_id = st.text(4);
  s.message_id = st.text(5);
  s.to_list = st.text(6);
  s.subject = st.text(7);
  s.status = st.text(8);
  s.detail = st.text(9);
  s.strict = st.flag(10);
  s.created_at = st.int64(11);
  s.release_at = st.int64(12);
  s.decided_at = st.int64(13);
  s.cc_list = st.text(14);
  s.bcc_list = st.text(15);
  s.mail_json = st.text(16);
  s.shown_json = st.text(17);
  return s;
}

// Record is named by the caller and Reader is deduced. Parameters must be bound before the call,
// and a read that fails part-way ends the loop like the last row does.
template <typename Record, typename Reader>
std::vector<Record> read_all(Statement& st, Reader read) {
  std::vector<Record> out;
  while (st.next_row()) out.push_back(read(st));
  return out;
}

}  // namespace

// ---- Agents

bool Store::agent_create(const AgentRecord& a) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO agent_agents(id,name,preset,token_hash,created_at,revoked) "
               "VALUES(?,?,?,?,?,?)");
  st.bind_all(a.id, a.name, a.preset, a.token_hash, a.created_at, a.revoked);
  return st.run();
}

bool Store::agent_get(const std::string& id, AgentRecord& out) {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kAgentColumns, "FROM agent_agents WHERE id=?"));
  st.bind_all(id);
  if (!st.next_row()) return false;
  out = row_agent(st);
  return true;
}

// Finds an agent by the hash of its token. Revoked agents are found too, with the revoked flag set
// in out.
bool Store::agent_get_by_token_hash(const std::string& token_hash, AgentRecord& out) {
  // An agent stored without a hash must never match a missing one.
  if (token_hash.empty()) return false;
  std::lock_guard lock(mu);
  Statement st(db, select_from(kAgentColumns, "FROM agent_agents WHERE token_hash=?"));
  st.bind_all(token_hash);
  if (!st.next_row()) return false;
  out = row_agent(st);
  return true;
}

// Oldest first, with revoked agents included, since revoking keeps the row.
std::vector<AgentRecord> Store::agent_list() {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kAgentColumns, "FROM agent_agents ORDER BY created_at"));
  return read_all<AgentRecord>(st, row_agent);
}

// Storing an empty hash leaves the agent out of reach of agent_get_by_token_hash, which refuses an
// empty value before it queries.
bool Store::agent_set_token_hash(const std::string& id, const std::string& token_hash) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE agent_agents SET token_hash=? WHERE id=?");
  st.bind_all(token_hash, id);
  return st.run();
}

// Only sets the flag: the row, its token hash and its grants stay, so older audit entries and
// sends can still be matched to a name.
bool Store::agent_revoke(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE agent_agents SET revoked=1 WHERE id=?");
  st.bind_all(id);
  return st.run();
}

// ---- Grants

bool Store::agent_set_grant(const std::string& agent_id, const std::string& account_id,
                            const std::string& tier, int64_t updated_at) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO agent_grants(agent_id,account_id,tier,updated_at) VALUES(?,?,?,?) "
               "ON CONFLICT(agent_id,account_id) DO UPDATE SET tier=excluded.tier, "
               "updated_at=excluded.updated_at");
  st.bind_all(agent_id, account_id, tier, updated_at);
  return st.run();
}

// Returns "none" when there is no grant row, so a missing grant and one stored as "none" read the
// same.
std::string Store::agent_grant_tier(const std::string& agent_id, const std::string& account_id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT tier FROM agent_grants WHERE agent_id=? AND account_id=?");
  st.bind_all(agent_id, account_id);
  return st.next_row() ? st.text(0) : "none";
}

std::vector<AgentGrant> Store::agent_grants(const std::string& agent_id) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT agent_id,account_id,tier,updated_at FROM agent_grants WHERE agent_id=? "
               "ORDER BY account_id");
  st.bind_all(agent_id);
  std::vector<AgentGrant> out;
  while (st.next_row()) {
    AgentGrant g;
    g.agent_id = st.text(0);
    g.account_id = st.text(1);
    g.tier = st.text(2);
    g.updated_at = st.int64(3);
    out.push_back(std::move(g));
  }
  return out;
}

bool Store::agent_clear_grants(const std::string& agent_id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM agent_grants WHERE agent_id=?");
  st.bind_all(agent_id);
  return st.run();
}

bool Store::agent_clear_grants_for_account(const std::string& account_id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM agent_grants WHERE account_id=?");
  st.bind_all(account_id);
  return st.run();
}

// ---- Audit

bool Store::agent_audit_add(const AgentAudit& a) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO agent_audit(id,ts,agent_id,account_id,tool,target,result,detail) "
               "VALUES(?,?,?,?,?,?,?,?)");
  st.bind_all(a.id, a.ts, a.agent_id, a.account_id, a.tool, a.target, a.result, a.detail);
  return st.run();
}

// Lists the newest entries first, a page at a time. With rows written as 1 to 5 and a limit of 2,
// the first page is 5 and 4; passing the id of row 4 as before_id gives 3 and 2. An empty agent_id
// covers all agents. A before_id that no longer exists gives an empty page, because the subquery
// is then NULL and no rowid compares below it.
std::vector<AgentAudit> Store::agent_audit_list(const std::string& agent_id, int32_t limit,
                                                const std::string& before_id) {
  std::lock_guard lock(mu);
  // The rowid orders the rows as they were written: many share a second,
  // and their ids are random.
  std::string sql = select_from(kAuditColumns, "FROM agent_audit WHERE 1");
  if (!agent_id.empty()) sql += " AND agent_id=?";
  if (!before_id.empty()) sql += " AND rowid<(SELECT rowid FROM agent_audit WHERE id=?)";
  sql += " ORDER BY rowid DESC LIMIT ?";
  Statement st(db, sql);
  // Placeholders are numbered in the order they were appended, so the binds repeat the same
  // conditions. With no agent_id but a before_id, before_id is parameter 1 and limit is 2.
  int next = 1;
  if (!agent_id.empty()) st.bind(next++, agent_id);
  if (!before_id.empty()) st.bind(next++, before_id);
  st.bind(next, limit);
  return read_all<AgentAudit>(st, row_audit);
}

bool Store::agent_audit_exists(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT 1 FROM agent_audit WHERE id=?");
  st.bind_all(id);
  return st.next_row();
}

// Returns the number of entries deleted. Zero can mean an empty log or a failed delete; pass ok to
// tell them apart.
int64_t Store::agent_audit_clear(bool* ok) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM agent_audit");
  const bool ran = st.run();
  if (ok != nullptr) *ok = ran;
  return ran ? st.changes() : 0;
}

// The bound is exclusive: an entry whose ts equals cutoff is kept.
int64_t Store::agent_audit_prune(int64_t cutoff) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM agent_audit WHERE ts<?");
  st.bind_all(cutoff);
  return st.run() ? st.changes() : 0;
}

// ---- Settings

std::string Store::agent_meta_get(const std::string& key, const std::string& def) {
  std::lock_guard lock(mu);
  Statement st(db, "SELECT value FROM agent_meta WHERE key=?");
  st.bind_all(key);
  return st.next_row() ? st.text(0) : def;
}

bool Store::agent_meta_set(const std::string& key, const std::string& value) {
  return agent_meta_set_all({{key, value}});
}

// Writes all the settings or none. If a key appears twice, the later value wins, and an empty list
// succeeds without writing.
bool Store::agent_meta_set_all(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return false;
  Statement st(db,
               "INSERT INTO agent_meta(key,value) VALUES(?,?) "
               "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  for (const auto& [key, value] : settings) {
    // Reset comes first because SQLite rejects new bindings on a statement that has run and not
    // been reset.
    st.reset();
    st.bind_all(key, value);
    if (!st.run()) return false;
  }
  return sp.release();
}

// ---- Questions

bool Store::agent_question_add(const AgentQuestion& q) {
  std::lock_guard lock(mu);
  Statement st(db, std::string("INSERT INTO agent_questions(") + kQuestionColumns +
                       ") VALUES(?,?,?,?,?,?,?,?)");
  st.bind_all(q.id, q.agent_id, q.account_id, q.text, q.answer, q.status, q.created_at,
              q.answered_at);
  return st.run();
}

bool Store::agent_question_get(const std::string& id, AgentQuestion& out) {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kQuestionColumns, "FROM agent_questions WHERE id=?"));
  st.bind_all(id);
  if (!st.next_row()) return false;
  out = row_question(st);
  return true;
}

// The order depends on the flag: pending questions come oldest first, as a queue to work through,
// while the full history comes newest first.
std::vector<AgentQuestion> Store::agent_questions_for_agent(const std::string& agent_id,
                                                            bool pending_only) {
  std::lock_guard lock(mu);
  Statement st(
      db, select_from(kQuestionColumns, pending_only ? "FROM agent_questions WHERE agent_id=? AND "
                                                       "status='pending' ORDER BY created_at"
                                                     : "FROM agent_questions WHERE agent_id=? "
                                                       "ORDER BY created_at DESC"));
  st.bind_all(agent_id);
  return read_all<AgentQuestion>(st, row_question);
}

std::vector<AgentQuestion> Store::agent_questions_list(int32_t limit) {
  std::lock_guard lock(mu);
  Statement st(
      db, select_from(kQuestionColumns, "FROM agent_questions ORDER BY created_at DESC LIMIT ?"));
  st.bind_all(limit);
  return read_all<AgentQuestion>(st, row_question);
}

// Records the answer if the question is still pending and belongs to this agent. An unknown id,
// another agent's question and one already answered all give wrong_status; failed is kept for
// database errors.
SendChange Store::agent_question_answer(const std::string& id, const std::string& agent_id,
                                        const std::string& answer, int64_t answered_at) {
  std::lock_guard lock(mu);
  // Only the asked agent answers, and only once.
  Statement st(db,
               "UPDATE agent_questions SET answer=?, status='answered', answered_at=? "
               "WHERE id=? AND agent_id=? AND status='pending'");
  st.bind_all(answer, answered_at, id, agent_id);
  if (!st.run()) return SendChange::failed;
  return st.changes() == 1 ? SendChange::changed : SendChange::wrong_status;
}

bool Store::agent_question_delete(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM agent_questions WHERE id=?");
  st.bind_all(id);
  return st.run();
}

// ---- Sends

bool Store::agent_send_add(const AgentSend& s) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return false;
  Statement st(db, std::string("INSERT INTO agent_sends(") + kSendColumns +
                       ") VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,'',?)");
  st.bind_all(s.id, s.agent_id, s.account_id, s.draft_id, s.queue_id, s.message_id, s.to_list,
              s.subject, s.status, s.detail, s.strict, s.created_at, s.release_at, s.decided_at,
              s.cc_list, s.bcc_list, s.shown_json);
  if (!st.run()) return false;
  // A send without stored mail gets no row in agent_send_mails; the COALESCE in kSendReadColumns
  // then falls back to the empty column, so it reads back as empty.
  if (!s.mail_json.empty()) {
    Statement mail(db, "INSERT INTO agent_send_mails(send_id, mail_json) VALUES(?,?)");
    mail.bind_all(s.id, s.mail_json);
    if (!mail.run()) return false;
  }
  return sp.release();
}

// Adds a send if its draft is not already on its way and the agent is under its cap, together with
// an optional queue item and audit entry. The draft is checked first, so a retry hears
// draft_pending even when the cap is also full. Either all the rows are written or none, and the
// lock spans checks and writes so that two requests cannot both take the last place.
CappedSendResult Store::agent_send_add_capped(const AgentSend& s, int64_t since, int64_t cap,
                                              const std::optional<QueueItem>& held_item,
                                              const AgentAudit* audit) {
  std::lock_guard lock(mu);  // held across the checks and the writes
  {
    // A second send of a draft already on its way would queue the mail
    // again (an agent retrying after a lost reply).
    Statement st(db,
                 "SELECT 1 FROM agent_sends WHERE draft_id=? AND id<>? AND status IN "
                 "('awaiting_confirmation','held') LIMIT 1");
    st.bind_all(s.draft_id, s.id);
    if (st.next_row()) return CappedSendResult::draft_pending;
  }
  // With a cap of 3, two counted sends let this one in and three refuse it; a cap of 0 refuses
  // each send.
  if (agent_send_count_since(s.agent_id, since) >= cap) return CappedSendResult::cap_reached;
  Savepoint sp(db);
  if (!sp.ok() || !agent_send_add(s)) return CappedSendResult::failed;
  // An early return leaves the savepoint unreleased, which takes back the send that was just
  // added.
  if (held_item && !enqueue(*held_item)) return CappedSendResult::failed;
  if (audit != nullptr && !agent_audit_add(*audit)) return CappedSendResult::failed;
  return sp.release() ? CappedSendResult::added : CappedSendResult::failed;
}

// The read that includes the mail itself. Records from the listing methods have mail_json empty,
// so fetch a send here before using its content.
bool Store::agent_send_get(const std::string& id, AgentSend& out) {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kSendReadColumns, "FROM agent_sends WHERE id=?"));
  st.bind_all(id);
  if (!st.next_row()) return false;
  out = row_send(st);
  return true;
}

// The id breaks ties between sends created in the same second, so repeated calls give the same
// order.
std::vector<AgentSend> Store::agent_send_list(const std::string& agent_id, int32_t limit) {
  std::lock_guard lock(mu);
  std::string sql = select_from(kSendListColumns, "FROM agent_sends");
  if (!agent_id.empty()) sql += " WHERE agent_id=?";
  sql += " ORDER BY created_at DESC, id DESC LIMIT ?";
  Statement st(db, sql);
  if (agent_id.empty()) {
    st.bind_all(limit);
  } else {
    st.bind_all(agent_id, limit);
  }
  return read_all<AgentSend>(st, row_send);
}

// Writes the given status whatever the current one is, unlike approve, reject and recall, which
// check it first. Since mail_json is not among the columns, a record from a listing can be passed
// here without wiping the stored mail. False also means that no send has this id.
bool Store::agent_send_update(const AgentSend& s) {
  std::lock_guard lock(mu);
  // Who sent what to whom is fixed at creation; only the decision and the
  // queued mail (its item and Message-ID) move.
  Statement st(db,
               "UPDATE agent_sends SET queue_id=?, message_id=?, status=?, detail=?, "
               "release_at=?, decided_at=? WHERE id=?");
  st.bind_all(s.queue_id, s.message_id, s.status, s.detail, s.release_at, s.decided_at, s.id);
  return st.run() && st.changes() == 1;
}

// Counts sends created strictly after since: with since=1000, one created at 1000 is outside the
// window and one at 1001 is inside.
int64_t Store::agent_send_count_since(const std::string& agent_id, int64_t since) {
  std::lock_guard lock(mu);
  // Recalled and rejected sends give their place under the cap back.
  Statement st(db,
               "SELECT COUNT(*) FROM agent_sends WHERE agent_id=? AND created_at>? AND "
               "status IN ('awaiting_confirmation','held','released')");
  st.bind_all(agent_id, since);
  return st.next_row() ? st.int64(0) : 0;
}

// Held sends whose release time has come, earliest first; a release_at equal to now is due. The
// result is a finished vector, so agent_sends_release_due can change the same rows while going
// through it.
std::vector<AgentSend> Store::agent_sends_due(int64_t now) {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kSendListColumns,
                               "FROM agent_sends WHERE status='held' AND release_at<=? "
                               "ORDER BY release_at"));
  st.bind_all(now);
  return read_all<AgentSend>(st, row_send);
}

std::vector<AgentSend> Store::agent_sends_pending(const std::string& agent_id) {
  std::lock_guard lock(mu);
  Statement st(db, select_from(kSendListColumns,
                               "FROM agent_sends WHERE agent_id=? AND status IN "
                               "('awaiting_confirmation','held') ORDER BY created_at, rowid"));
  st.bind_all(agent_id);
  return read_all<AgentSend>(st, row_send);
}

// Uses the same two statuses as the duplicate check in agent_send_add_capped; a new open status
// has to be added to both, and to agent_sends_pending.
bool Store::agent_send_holds_draft(const std::string& draft_id) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT 1 FROM agent_sends WHERE draft_id=? AND status IN "
               "('awaiting_confirmation','held') LIMIT 1");
  st.bind_all(draft_id);
  return st.next_row();
}

// Turns a send awaiting confirmation into a held one and queues its mail in the same savepoint.
// The item must have the id given in s.queue_id and the status held, because the release pass
// finds it by exactly these two.
SendChange Store::agent_send_approve(const AgentSend& s, const QueueItem& item) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return SendChange::failed;
  {
    Statement st(db,
                 "UPDATE agent_sends SET status='held', queue_id=?, message_id=?, release_at=? "
                 "WHERE id=? AND status='awaiting_confirmation'");
    st.bind_all(s.queue_id, s.message_id, s.release_at, s.id);
    if (!st.run()) return SendChange::failed;
    // Checked before anything is queued, so approving twice gives wrong_status and does not queue
    // the mail a second time.
    if (st.changes() != 1) return SendChange::wrong_status;
  }
  if (!enqueue(item)) return SendChange::failed;
  return sp.release() ? SendChange::changed : SendChange::failed;
}

SendChange Store::agent_send_reject(const std::string& id, int64_t now) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE agent_sends SET status='rejected', decided_at=? "
               "WHERE id=? AND status='awaiting_confirmation'");
  st.bind_all(now, id);
  if (!st.run()) return SendChange::failed;
  return st.changes() == 1 ? SendChange::changed : SendChange::wrong_status;
}

// Takes back a send that is awaiting confirmation or still held. An unknown id and a send already
// released, rejected or recalled all give wrong_status. Removing the queue item and marking the
// send happen in one savepoint, so the item is restored if the mark fails.
SendChange Store::agent_send_recall(const std::string& id, int64_t now) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return SendChange::failed;
  AgentSend s;
  if (!agent_send_get(id, s)) return SendChange::wrong_status;
  // A held send's item goes only while it is still held: once a pass has
  // released (or sent) it the mail may be gone, and it must never be
  // reported recalled.
  const bool recallable =
      s.status == "awaiting_confirmation" ||
      (s.status == "held" && (s.queue_id.empty() || queue_remove_held(s.queue_id)));
  if (!recallable) return SendChange::wrong_status;
  {
    Statement st(db,
                 "UPDATE agent_sends SET status='recalled', decided_at=? WHERE id=? AND status=?");
    // Binding the status read above makes the update apply only if the send is still in that
    // state.
    st.bind_all(now, id, s.status);
    if (!st.run() || st.changes() != 1) return SendChange::failed;
  }
  return sp.release() ? SendChange::changed : SendChange::failed;
}

// Releases the held sends that are due and returns how many were closed as released; withdrawn
// ones are not counted. With three due sends, one of which has lost its draft while its item is
// still held, that one becomes recalled and the result is 2. Any database error returns 0 and
// undoes the whole pass, so the sends stay held and are due again next time.
int Store::agent_sends_release_due(int64_t now) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return 0;
  int released = 0;
  for (const AgentSend& s : agent_sends_due(now)) {
    // Deleting its draft withdraws a send: one awaiting confirmation can no
    // longer be approved, and a held one does not go. Its item is taken
    // back while it is still held; one let go by other means may be on its
    // way, and the send is closed as released below.
    if (Draft draft; !get_draft(s.draft_id, draft)) {
      // A send with no queue item has nothing that could already be on its way, so a deleted draft
      // is enough to withdraw it.
      bool withdrawn = s.queue_id.empty();
      if (!withdrawn) {
        Statement item(db, "DELETE FROM op_queue WHERE id=? AND status='held'");
        item.bind_all(s.queue_id);
        if (!item.run()) return 0;
        // Zero deleted rows means the item was no longer held. The code then falls through to the
        // release steps, where the item update matches nothing either and the default detail is
        // kept.
        withdrawn = item.changes() == 1;
      }
      if (withdrawn) {
        Statement row(db,
                      "UPDATE agent_sends SET status='recalled', detail='draft deleted before "
                      "release', decided_at=? WHERE id=? AND status='held'");
        row.bind_all(now, s.id);
        if (!row.run()) return 0;
        continue;
      }
    }
    // An item no longer held was removed or let go by other means: the send
    // is closed without touching it.
    std::string detail = "released (queue item already gone)";
    if (!s.queue_id.empty()) {
      // Pending is the state the item needs to leave the hold, and the retry fields are cleared so
      // that it starts afresh. The status test keeps an item that is already pending or being
      // worked on from being reset and sent again.
      Statement item(db,
                     "UPDATE op_queue SET status='pending', attempts=0, next_retry=0, "
                     "last_error='' WHERE id=? AND status='held'");
      item.bind_all(s.queue_id);
      if (!item.run()) return 0;
      if (item.changes() == 1) detail = "released at undo-window end";
    }
    Statement row(db,
                  "UPDATE agent_sends SET status='released', detail=?, decided_at=? "
                  "WHERE id=? AND status='held'");
    row.bind_all(detail, now, s.id);
    if (!row.run()) return 0;
    ++released;
  }
  // The count holds only if the savepoint is released; otherwise nothing was kept and the answer
  // is 0.
  return sp.release() ? released : 0;
}

}  // namespace orvane
