#include <algorithm>
#include <set>
#include <utility>

#include "store/base/clock.h"
#include "store/href.h"
#include "store/sql.h"
#include "store/store.h"

namespace orvane {

bool Store::enqueue(const QueueItem& item) {
  std::lock_guard lock(mu);
  Statement st(db,
               "INSERT INTO op_queue(id,account_id,kind,payload_json,status,attempts,next_retry,"
               "last_error,created_at,submission) VALUES(?,?,?,?,?,?,?,?,?,?)");
  st.bind_all(item.id, item.account_id, item.kind, item.payload_json,
              item.status.empty() ? std::string("pending") : item.status, item.attempts,
              item.next_retry, item.last_error,
              item.created_at == 0 ? now_epoch() : item.created_at, item.submission);
  return st.run();
}

namespace {

// The items that still owe a collection's resources to the server: of the
// account (bound first), not done or kept as a conflict, of a kind that
// begins with a prefix (its length, then itself), whose payload names the
// collection (its key, then its id).
const std::string kOwedOfCollection =
    "account_id=? AND status IN ('pending', 'processing', 'failed') AND substr(kind, 1, ?)=? "
    "AND json_valid(payload_json) AND json_extract(payload_json, '$.' || ?) IS ? ";

const char* const kQueueColumns =
    "SELECT id,account_id,kind,payload_json,status,attempts,next_retry,last_error,created_at,"
    "submission FROM op_queue";

QueueItem queue_item_of(const Statement& st) {
  QueueItem q;
  q.id = st.text(0);
  q.account_id = st.text(1);
  q.kind = st.text(2);
  q.payload_json = st.text(3);
  q.status = st.text(4);
  q.attempts = st.int32(5);
  q.next_retry = st.int64(6);
  q.last_error = st.text(7);
  q.created_at = st.int64(8);
  q.submission = st.text(9);
  return q;
}

}  // namespace

std::vector<QueueItem> Store::queue_list(const std::string& status) {
  std::lock_guard lock(mu);
  std::string sql = kQueueColumns;
  if (!status.empty()) sql += " WHERE status=?";
  sql += " ORDER BY created_at ASC, rowid ASC";
  Statement st(db, sql);
  if (!status.empty()) st.bind(1, status);
  std::vector<QueueItem> out;
  while (st.next_row()) out.push_back(queue_item_of(st));
  if (st.failed()) out.clear();
  return out;
}

// By the primary key: callers ask once per item, and a long queue must not
// make each question read all of it.
bool Store::queue_get(const std::string& id, QueueItem& out) {
  std::lock_guard lock(mu);
  Statement st(db, std::string(kQueueColumns) + " WHERE id=?");
  st.bind(1, id);
  if (!st.next_row()) return false;
  out = queue_item_of(st);
  return true;
}

bool Store::queue_update(const std::string& id, const std::string& status, int32_t attempts,
                         int64_t next_retry, const std::string& last_error) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET status=?, attempts=?, next_retry=?, last_error=? WHERE id=?");
  st.bind_all(status, attempts, next_retry, last_error, id);
  return st.run();
}

bool Store::queue_remove(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM op_queue WHERE id=?");
  st.bind_all(id);
  return st.run() && st.changes() > 0;
}

bool Store::queue_reset_idle(const std::string& id, bool resend) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET status='pending', attempts=0, next_retry=0, last_error='', "
               "submission=CASE WHEN ? AND kind='send' AND submission='sending' THEN 'resend' "
               "ELSE submission END "
               "WHERE id=? AND status<>'processing'");
  st.bind_all(resend, id);
  return st.run() && st.changes() > 0;
}

bool Store::queue_remove_idle(const std::string& id) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return false;
  Statement st(db, "DELETE FROM op_queue WHERE id=? AND status<>'processing'");
  st.bind_all(id);
  if (!st.run() || st.changes() == 0) return false;
  // The held item of an agent's send taken out is the send recalled: left
  // held, its row would read released when its window ended, though
  // nothing went.
  Statement send(db,
                 "UPDATE agent_sends SET status='recalled', detail='queue item dropped', "
                 "decided_at=? WHERE queue_id=? AND status='held'");
  send.bind_all(now_epoch(), id);
  return send.run() && sp.release();
}

bool Store::queue_remove_held(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "DELETE FROM op_queue WHERE id=? AND status='held'");
  st.bind_all(id);
  return st.run() && st.changes() > 0;
}

bool Store::queue_remove_all(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return false;
  for (const std::string& id : ids) {
    Statement st(db, "DELETE FROM op_queue WHERE id=?");
    st.bind_all(id);
    if (!st.run()) return false;
  }
  return sp.release();
}

int Store::queue_release_held(const std::string& account_id) {
  std::lock_guard lock(mu);
  // "held" also marks agent sends that wait for the user's confirmation or
  // for their undo window; the agent gateway releases those itself, and a
  // finished sync must not send them early.
  Statement st(db,
               "UPDATE op_queue SET status='pending', next_retry=0 WHERE account_id=? AND "
               "status='held' AND NOT EXISTS (SELECT 1 FROM agent_sends WHERE "
               "agent_sends.queue_id=op_queue.id AND agent_sends.status IN "
               "('held','awaiting_confirmation'))");
  st.bind_all(account_id);
  return st.run() ? static_cast<int>(st.changes()) : 0;
}

namespace {

// What an item writes that the account's later items of the same kind of
// write must wait for, so that a server gets the changes in the order they
// were made.
struct WriteOrder {
  // The resource a calendar or contact item names ("href"): its later
  // items wait while it waits for its retry or is worked elsewhere, and are
  // worked in order when claimed with it.
  std::string resource;
  // The message of a change, by its store id and its Message-ID, as keys
  // the change holds and keys it waits on. A later change of a flag must
  // reach the server last (and a change queued by an earlier release
  // carries all three flags); and a move of a message does not go while a
  // move of it made earlier is unsettled: a move cut off after its copy
  // leaves the message in both folders, and a later move of that copy had
  // the first move's retry copy the message a second time. (A flag change
  // goes meanwhile: the copy takes it, and keeps it when the retry removes
  // the source; a delete for good defers itself.) The later changes also
  // wait while the earlier one
  // is held, and are not claimed with it: a pass works the items of a batch
  // one after another, and an earlier change failing after a later one
  // went out would be retried over it.
  std::vector<std::string> holds;
  std::vector<std::string> waits_on;
  // The folders a message change (flags, move, delete) acts in, with its
  // account: the one it was made in, and a move's destination. The user's
  // rename or delete of one of them (or of a folder above) made later
  // waits until the change is settled, and is not claimed with it: gone
  // first, the folder took a message the user had moved out with it, or
  // left the change nowhere to go.
  std::vector<std::pair<std::string, std::string>> folders;
  // The folder a rename or delete changes, with its sub-folders.
  std::string changed_folder;
};

// The key of a message for write_order: of a flag change's or of a move's,
// by one of its payload's keys.
std::string message_key(const char* of, const QueueItem& q, const char* key,
                        const std::string& value) {
  return std::string(of) + '\x1f' + q.account_id + '\x1f' + key + '\x1f' + value;
}

WriteOrder write_order(const QueueItem& q) {
  WriteOrder order;
  const bool flags = q.kind == "set_flags";
  const bool message = flags || q.kind == "move" || q.kind == "delete";
  const bool folder = q.kind == "rename_folder" || q.kind == "delete_folder";
  const bool filing = q.kind == "file_sent_copy";
  // Most items name no resource: their payloads are not parsed at every
  // claim.
  if (!message && !folder && !filing && q.payload_json.find("\"href\"") == std::string::npos)
    return order;
  json payload = json::parse(q.payload_json, nullptr, false);
  if (!payload.is_object()) return order;
  if (filing) {
    // A sent message's copy waiting to be filed in Sent holds back its
    // moves as a move does: an APPEND whose answer was lost may have filed
    // it, and a move of that copy elsewhere had the retry file it again.
    const std::string id = js_value(payload, "message_id", "");
    if (!id.empty()) order.holds.push_back(message_key("move", q, "header_message_id", id));
    return order;
  }
  if (folder) {
    order.changed_folder = js_value(payload, q.kind == "rename_folder" ? "old_path" : "folder", "");
    return order;
  }
  if (!message) {
    std::string href = js_value(payload, "href", "");
    if (!href.empty()) order.resource = q.account_id + '\x1f' + href;
    return order;
  }
  for (const char* key : {"folder", "src_folder", "dest_folder"}) {
    std::string path = js_value(payload, key, "");
    if (!path.empty()) order.folders.emplace_back(q.account_id, std::move(path));
  }
  for (const char* key : {"message_id", "header_message_id"}) {
    const std::string value = js_value(payload, key, "");
    if (value.empty()) continue;
    const std::string flag_key = message_key("flags", q, key, value);
    const std::string move_key = message_key("move", q, key, value);
    if (flags) {
      order.holds.push_back(flag_key);
      order.waits_on.push_back(flag_key);
    } else if (q.kind == "move") {
      order.holds.push_back(move_key);
      order.waits_on.push_back(move_key);
    }
  }
  return order;
}

}  // namespace

std::vector<QueueItem> Store::queue_claim_due(int64_t now, int32_t limit) {
  std::lock_guard lock(mu);
  std::vector<QueueItem> claimed;
  if (limit <= 0) return claimed;
  std::vector<QueueItem> pending = queue_list("pending");
  // Writes of one resource or message go in the order they were made: an
  // item waits while an earlier one of its resource or message is worked
  // by another pass or waits for its retry.
  std::set<std::string> busy;
  // The folders of message changes that are unsettled and were made before
  // the item at hand.
  std::set<std::pair<std::string, std::string>> busy_folders;
  for (const QueueItem& q : queue_list("processing")) {
    WriteOrder order = write_order(q);
    busy.insert(order.resource);
    busy.insert(order.holds.begin(), order.holds.end());
    busy_folders.insert(order.folders.begin(), order.folders.end());
  }
  for (const QueueItem& q : queue_list("held")) {
    WriteOrder order = write_order(q);
    busy.insert(order.holds.begin(), order.holds.end());
    busy_folders.insert(order.folders.begin(), order.folders.end());
  }
  busy.erase("");
  auto folder_busy = [&](const QueueItem& q, const std::string& path) {
    return !path.empty() && std::any_of(busy_folders.begin(), busy_folders.end(), [&](const auto& f) {
      return f.first == q.account_id && path_within(f.second, path);
    });
  };
  // One transaction for the batch: the claims land together, and a batch
  // costs one commit rather than one per item.
  Savepoint sp(db);
  if (!sp.ok()) return claimed;
  // The status condition keeps a claim exclusive even against a writer
  // on another connection to the same file.
  Statement claim(statements_,
                  "UPDATE op_queue SET status='processing' WHERE id=? AND status='pending'");
  for (QueueItem& q : pending) {
    if (static_cast<int32_t>(claimed.size()) >= limit) break;
    const WriteOrder order = write_order(q);
    const bool free = (order.resource.empty() || busy.count(order.resource) == 0) &&
                      std::none_of(order.waits_on.begin(), order.waits_on.end(),
                                   [&](const std::string& key) { return busy.count(key) > 0; }) &&
                      !folder_busy(q, order.changed_folder);
    bool taken = false;
    if (q.next_retry <= now && free) {
      claim.bind_all(q.id);
      taken = claim.run() && claim.changes() == 1;
      claim.reset();
    }
    if (!taken && !order.resource.empty()) busy.insert(order.resource);
    busy.insert(order.holds.begin(), order.holds.end());
    busy_folders.insert(order.folders.begin(), order.folders.end());
    if (!taken) continue;
    q.status = "processing";
    claimed.push_back(std::move(q));
  }
  if (!sp.release()) claimed.clear();
  return claimed;
}

int Store::queue_reset_processing() {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return 0;
  Statement unknown(db,
                    "UPDATE op_queue SET status='failed', attempts=attempts+1, next_retry=0, "
                    "last_error='delivery status unknown' "
                    "WHERE status='processing' AND kind='send' AND submission='sending'");
  Statement pending(db, "UPDATE op_queue SET status='pending' WHERE status='processing'");
  if (!unknown.run()) return 0;
  const int64_t failed = unknown.changes();
  if (!pending.run()) return 0;
  const int64_t reset = pending.changes();
  return sp.release() ? static_cast<int>(failed + reset) : 0;
}

int Store::queue_record_looks() {
  std::lock_guard lock(mu);
  Savepoint sp(db);
  if (!sp.ok()) return 0;
  const char* const named =
      "FROM messages AS m WHERE json_valid(op_queue.payload_json) "
      "AND m.id=json_extract(op_queue.payload_json,'$.message_id') AND m.account_id=op_queue.account_id ";
  // A flag change or delete takes the row's UID as well, where the row
  // still lies in the item's folder under the UIDVALIDITY it recorded.
  Statement uid(db, std::string("UPDATE op_queue SET payload_json=json_set(op_queue.payload_json,'$.uid',m.uid) ") +
                        named +
                        "AND op_queue.kind IN ('set_flags','delete') "
                        "AND json_type(op_queue.payload_json,'$.uid') IS NULL "
                        "AND m.folder_path=json_extract(op_queue.payload_json,'$.folder') "
                        "AND EXISTS(SELECT 1 FROM folders AS f WHERE f.account_id=m.account_id "
                        "AND f.path=m.folder_path AND f.uidvalidity<>0 "
                        "AND f.uidvalidity=json_extract(op_queue.payload_json,'$.uidvalidity'))");
  Statement look(db, std::string("UPDATE op_queue SET payload_json=json_set(op_queue.payload_json,'$.look',"
                                 "json_object('date',m.date_iso,'from',m.from_addr,'subject',m.subject)) ") +
                         named +
                         "AND op_queue.kind IN ('set_flags','delete','move') "
                         "AND json_type(op_queue.payload_json,'$.look') IS NULL");
  if (!uid.run() || !look.run()) return 0;
  const int64_t looked = look.changes();
  return sp.release() ? static_cast<int>(looked) : 0;
}

bool Store::queue_set_submission(const std::string& id, const std::string& submission) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE op_queue SET submission=? WHERE id=? AND status='processing'");
  st.bind_all(submission, id);
  return st.run() && st.changes() == 1;
}

bool Store::queue_forget_sent(const std::string& account_id, const std::string& kind_prefix,
                              const std::string& href) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET submission='' WHERE account_id=? AND substr(kind, 1, ?)=? AND submission<>'' "
               "AND json_valid(payload_json) AND json_extract(payload_json, '$.href') IS ?");
  st.bind_all(account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix, href_normal_form(href));
  return st.run();
}

bool Store::queue_mark_agent_move(const std::string& id, const std::string& agent_id) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET payload_json=json_set(payload_json,'$.agent_id',?) "
               "WHERE id=? AND kind='move' AND status='pending'");
  st.bind_all(agent_id, id);
  return st.run() && st.changes() == 1;
}

bool Store::queue_unclaim(const std::string& id) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE op_queue SET status='pending' WHERE id=? AND status='processing'");
  st.bind_all(id);
  return st.run() && st.changes() == 1;
}

bool Store::queue_find_send_by_message_id(const std::string& account_id,
                                          const std::string& message_id, QueueItem& out,
                                          const std::string& except_id) {
  for (QueueItem& q : queue_list("")) {
    if (q.kind != "send" || q.account_id != account_id || q.id == except_id) continue;
    const bool may_have_gone =
        q.status == "failed" && (q.submission == "sending" || q.submission == "resend");
    if (q.status != "pending" && q.status != "processing" && !may_have_gone) continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (payload.is_discarded()) continue;
    if (js_value(payload, "message_id", "") == message_id) {
      out = std::move(q);
      return true;
    }
  }
  return false;
}

std::vector<std::string> Store::queue_settle_sent(const std::string& account_id,
                                                  const std::string& message_id,
                                                  const std::string& sent_id) {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  Savepoint sp(db);
  if (!sp.ok()) return ids;
  const char* const match =
      " FROM op_queue WHERE account_id=? AND kind='send' AND id<>? AND status IN ('pending','failed') "
      "AND json_valid(payload_json) AND json_extract(payload_json,'$.message_id') IS ?";
  Statement find(db, std::string("SELECT id") + match);
  find.bind_all(account_id, sent_id, message_id);
  while (find.next_row()) ids.push_back(find.text(0));
  Statement remove(db, std::string("DELETE") + match);
  remove.bind_all(account_id, sent_id, message_id);
  if (find.failed() || !remove.run() || !sp.release()) ids.clear();
  return ids;
}

int Store::queue_rebase_resource(const std::string& account_id, const std::string& kind_prefix,
                                 const std::string& collection_key, const std::string& collection_id,
                                 const std::string& href, const std::string& etag) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET payload_json=json_set(payload_json, '$.base_etag', ?) "
               "WHERE account_id=? AND status IN ('pending', 'processing') AND substr(kind, 1, ?)=? "
               "AND json_valid(payload_json) AND json_type(payload_json, '$.base_etag') IS NOT NULL "
               "AND json_extract(payload_json, '$.' || ?) IS ? AND json_extract(payload_json, '$.href') IS ?");
  st.bind_all(etag, account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix, collection_key,
              collection_id, href_normal_form(href));
  if (!st.run()) return 0;
  return sqlite3_changes(db);
}

int Store::queue_move_resource(const std::string& account_id, const std::string& kind_prefix,
                               const std::string& collection_key, const std::string& collection_id,
                               const std::string& href, const std::string& new_href) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET payload_json=json_set(payload_json, '$.href', ?) "
               "WHERE account_id=? AND substr(kind, 1, ?)=? AND json_valid(payload_json) "
               "AND json_extract(payload_json, '$.' || ?) IS ? AND json_extract(payload_json, '$.href') IS ?");
  st.bind_all(href_normal_form(new_href), account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix,
              collection_key, collection_id, href_normal_form(href));
  if (!st.run()) return 0;
  return sqlite3_changes(db);
}

std::vector<QueueItem> Store::queue_resource_items(const std::string& account_id, const std::string& href) {
  std::lock_guard lock(mu);
  Statement st(db, std::string(kQueueColumns) +
                       " WHERE account_id=? AND json_valid(payload_json) AND json_extract(payload_json, '$.href') IS ?"
                       " ORDER BY created_at ASC, rowid ASC");
  st.bind_all(account_id, href_normal_form(href));
  std::vector<QueueItem> out;
  while (st.next_row()) out.push_back(queue_item_of(st));
  return out;
}

bool Store::queue_owes_resource(const std::string& account_id, const std::string& kind_prefix,
                                const std::string& collection_key, const std::string& collection_id,
                                const std::string& href) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT 1 FROM op_queue WHERE " + kOwedOfCollection +
                   "AND json_extract(payload_json, '$.href') IS ? LIMIT 1");
  st.bind_all(account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix, collection_key, collection_id,
              href_normal_form(href));
  return st.next_row();
}

std::optional<std::string> Store::queue_owed_shown_on(const std::string& account_id, const std::string& kind_prefix,
                                                     const std::string& collection_key,
                                                     const std::string& collection_id, const std::string& href,
                                                     const std::string& text_name) {
  std::lock_guard lock(mu);
  const std::string base_key = "base_" + text_name;
  const std::string server_key = "server_" + text_name;
  Statement st(db,
               "SELECT json_type(payload_json, '$.' || ?), json_extract(payload_json, '$.' || ?), "
               "json_type(payload_json, '$.' || ?), json_extract(payload_json, '$.' || ?) FROM op_queue "
               "WHERE " + kOwedOfCollection + "AND json_extract(payload_json, '$.href') IS ? "
               "ORDER BY created_at ASC, rowid ASC LIMIT 1");
  st.bind_all(base_key, base_key, server_key, server_key, account_id, static_cast<int64_t>(kind_prefix.size()),
              kind_prefix, collection_key, collection_id, href_normal_form(href));
  if (!st.next_row() || st.text(0) != "text") return std::nullopt;
  if (st.text(2) == "text" && !st.text(3).empty()) return st.text(3);
  return st.text(1);
}

std::map<std::string, std::string> Store::queue_owed_shown_etags(const std::string& account_id,
                                                                 const std::string& kind_prefix,
                                                                 const std::string& collection_key,
                                                                 const std::string& collection_id) {
  std::lock_guard lock(mu);
  Statement st(db,
               "SELECT json_extract(payload_json, '$.href'), json_type(payload_json, '$.server_etag'), "
               "json_extract(payload_json, '$.server_etag') FROM op_queue "
               "WHERE " + kOwedOfCollection + "AND json_type(payload_json, '$.href') = 'text' "
               "ORDER BY created_at ASC, rowid ASC");
  st.bind_all(account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix, collection_key, collection_id);
  std::set<std::string> seen;  // the first item of each resource decides
  std::map<std::string, std::string> shown;
  while (st.next_row()) {
    const std::string href = st.text(0);
    if (seen.insert(href).second && st.text(1) == "text") shown[href] = st.text(2);
  }
  return shown;
}

int Store::queue_note_server_copy(const std::string& account_id, const std::string& kind_prefix,
                                  const std::string& collection_key, const std::string& collection_id,
                                  const std::string& href, const std::string& text_key, const std::string& etag,
                                  const std::string& text) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET payload_json=json_set(payload_json, '$.' || ?, ?, '$.server_etag', ?) "
               "WHERE " + kOwedOfCollection + "AND json_extract(payload_json, '$.href') IS ?");
  st.bind_all(text_key, text, etag, account_id, static_cast<int64_t>(kind_prefix.size()), kind_prefix,
              collection_key, collection_id, href_normal_form(href));
  if (!st.run()) return 0;
  return sqlite3_changes(db);
}

bool Store::queue_fail_for_sign_in(const std::string& id, int32_t attempts, const std::string& error) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET status='failed', attempts=?, next_retry=0, last_error=?, "
               "payload_json=CASE WHEN json_valid(payload_json) "
               "THEN json_set(payload_json, '$.awaits_sign_in', json('true')) ELSE payload_json END WHERE id=?");
  st.bind_all(attempts, error, id);
  return st.run() && st.changes() > 0;
}

std::vector<std::string> Store::queue_resume_signed_in(const std::string& account_id) {
  std::lock_guard lock(mu);
  std::vector<std::string> ids;
  Statement st(db,
               "UPDATE op_queue SET status='pending', attempts=0, next_retry=0, last_error='', "
               "payload_json=json_remove(payload_json, '$.awaits_sign_in') "
               "WHERE account_id=? AND status='failed' AND json_valid(payload_json) "
               "AND json_extract(payload_json, '$.awaits_sign_in') IS 1 RETURNING id");
  st.bind_all(account_id);
  while (st.next_row()) ids.push_back(st.text(0));
  if (st.failed()) ids.clear();
  return ids;
}

bool Store::queue_keep(const std::string& id, const std::string& status, const std::string& payload_json,
                       const std::string& reason) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE op_queue SET status=?, payload_json=?, last_error=?, next_retry=0 WHERE id=?");
  st.bind_all(status, payload_json, reason, id);
  return st.run() && st.changes() > 0;
}

bool Store::queue_set_payload_idle(const std::string& id, const std::string& payload_json) {
  std::lock_guard lock(mu);
  Statement st(db, "UPDATE op_queue SET payload_json=? WHERE id=? AND status<>'processing'");
  st.bind_all(payload_json, id);
  return st.run() && st.changes() > 0;
}

bool Store::queue_patch_payload(const std::string& id, const std::string& patch_json) {
  std::lock_guard lock(mu);
  Statement st(db,
               "UPDATE op_queue SET payload_json=json_patch(payload_json, ?) "
               "WHERE id=? AND json_valid(payload_json) AND json_valid(?)");
  st.bind_all(patch_json, id, patch_json);
  return st.run() && st.changes() > 0;
}

}  // namespace orvane
