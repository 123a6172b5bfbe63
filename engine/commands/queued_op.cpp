/*
 * Builds queue items, stores them in one transaction with the local change they carry, and removes
 * or reports on items already queued. A caller takes an item from new_queue_item, and store_change
 * or move_locally_and_queue then writes change and item together and turns a failure into a
 * refusal. For deletes, end_kept_conflicts moves conflicts out of the queue into the delete's
 * payload, from which superseded_items rebuilds them. The functions that remove items open no
 * transaction themselves, so the caller must hold one and roll it back when they answer false.
 */
#include "commands/queued_op.h"

#include "commands/store_writes.h"
#include "runtime/server_folder.h"
#include "store/base/ids.h"

namespace orvane {

// The id is made here, before anything is stored, so a caller can hand it out as the operation's
// id once the transaction has gone through.
QueueItem new_queue_item(const std::string& account_id, const std::string& kind) {
  QueueItem item;
  item.id = make_id("op");
  item.account_id = account_id;
  item.kind = kind;
  return item;
}

std::optional<json> store_change(Engine& engine, const CommandCall& call, const std::string& owner,
                                 QueueItem& item, const ChangeRefusals& refusals,
                                 const std::function<bool(json& payload)>& write) {
  // write_together gives one bool for three failures. This flag is set only when enqueue refused,
  // so a false from write and a failed commit both read as refusals.store.
  bool queue_refused = false;
  const bool stored = write_together(engine.store, [&] {
    json payload = json::object();
    if (!write(payload)) return false;
    // The payload is serialised after write has filled it and before the item is stored; an item
    // enqueued earlier would carry no payload.
    item.payload_json = json_dump_safe(payload);
    queue_refused = !engine.store.enqueue(item);
    return !queue_refused;
  });
  if (stored) return std::nullopt;
  return write_failed(call, queue_refused ? refusals.queue : refusals.store, owner);
}

bool create_on_its_way(Engine& engine, const std::string& account_id, const std::string& href,
                       const std::string& create_kind) {
  for (const QueueItem& q : engine.store.queue_resource_items(account_id, href)) {
    // A create in another status, such as "conflict", does not count, nor does an update of the
    // same resource.
    if (q.kind == create_kind && (q.status == "pending" || q.status == "processing")) return true;
  }
  return false;
}

// Walks the resource's items in queue order and starts collecting once it has passed item itself.
// With A, item, B, C in the queue, any is true and after holds B and C; with A alone before it,
// any is true and after is empty. If item is not in the list, after stays empty whatever else is
// queued.
OtherChanges other_changes_of(Engine& engine, const QueueItem& item, const std::string& href,
                              const std::string& kind_prefix) {
  OtherChanges others;
  bool after_it = false;
  for (QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) {
      after_it = true;
    } else if (q.kind.starts_with(kind_prefix)) {
      others.any = true;
      if (after_it) others.after.push_back(std::move(q));
    }
  }
  return others;
}

// Stops at the first change that cannot go. Those removed before it are still listed in along.ids,
// so after a false the caller must undo the transaction and not report these ids as dropped.
bool drop_changes_after_create(Engine& engine, const OtherChanges& others, DroppedAlong& along) {
  for (const QueueItem& q : others.after) {
    if (q.status == "processing" || !engine.store.queue_remove_idle(q.id)) {
      // busy follows the status read when others was collected. A change that queue_remove_idle
      // refuses although it was not "processing" then leaves busy false.
      along.busy = q.status == "processing";
      return false;
    }
    along.ids.push_back(q.id);
  }
  return true;
}

// The account id is not among the kept fields, so whoever puts the change back has to supply it.
// An interrupted change also loses its last_error but keeps its count of attempts.
json superseded_entry(const QueueItem& q) {
  // A change a pass was working on goes again once it is back.
  const bool worked = q.status == "processing";
  return json{{"id", q.id},
              {"kind", q.kind},
              {"payload_json", q.payload_json},
              {"status", worked ? "pending" : q.status},
              {"attempts", q.attempts},
              {"last_error", worked ? "" : q.last_error},
              {"created_at", q.created_at},
              {"submission", q.submission}};
}

std::vector<QueueItem> superseded_items(const json& delete_payload) {
  std::vector<QueueItem> items;
  auto it = delete_payload.find("superseded");
  // A delete that ended no changes has no "superseded" key at all, which reads as an empty list.
  if (it == delete_payload.end() || !it->is_array()) return items;
  for (const json& kept : *it) {
    if (!kept.is_object()) continue;
    QueueItem q;
    q.id = js_value(kept, "id", "");
    q.kind = js_value(kept, "kind", "");
    q.payload_json = js_value(kept, "payload_json", "");
    q.status = js_value(kept, "status", "pending");
    q.attempts = kept.value("attempts", 0);
    q.last_error = js_value(kept, "last_error", "");
    q.created_at = kept.value("created_at", int64_t{0});
    q.submission = js_value(kept, "submission", "");
    // An entry without an id or a kind could be neither addressed nor carried out, so it is passed
    // over and the rest are still returned.
    if (!q.id.empty() && !q.kind.empty()) items.push_back(std::move(q));
  }
  return items;
}

bool end_kept_conflicts(Engine& engine, const std::string& account_id, const std::string& href,
                        const std::string& kind_prefix, json& payload, std::vector<std::string>& ended) {
  for (const QueueItem& q : engine.store.queue_resource_items(account_id, href)) {
    if (q.status != "conflict" || !q.kind.starts_with(kind_prefix)) continue;
    if (!engine.store.queue_remove_idle(q.id)) return false;
    // The first push turns the missing key into an array, so payload must be an object or null
    // here. Later pushes append, which keeps queue order.
    payload["superseded"].push_back(superseded_entry(q));
    ended.push_back(q.id);
  }
  return true;
}

// The ids were gathered inside a transaction that could still fail, so call this only after the
// commit; otherwise clients would drop items that are still queued.
void announce_superseded(Engine& engine, const std::vector<std::string>& ended, const std::string& by) {
  for (const std::string& id : ended)
    engine.emit("queue_changed", json{{"queue_id", id}, {"status", "dropped"}, {"superseded_by", by}});
}

// One pass need not finish the item: one still in the queue comes back with its current status,
// which may well be "pending".
QueueItem pass_and_status(Engine& engine, const std::string& queue_id) {
  engine.process_queue_once();
  QueueItem item;
  if (!engine.store.queue_get(queue_id, item)) {
    // Starts again from a blank item, so nothing queue_get may have written shows beside the id
    // and status.
    item = QueueItem();
    item.id = queue_id;
    item.status = "done";
    // Gone with its account before the server took it: never done.
    if (engine.removed_unsent(queue_id)) {
      item.status = "failed";
      item.last_error = kRemovedUnsent;
    }
  }
  return item;
}

json cannot_queue(const CommandCall& call, const std::string& owner) {
  return write_failed(call, "cannot queue operation", owner);
}

json local_refusal(const CommandCall& call, const std::string& message, const std::string& owner) {
  return Engine::fail(call.id, "local", message, false, owner);
}

json chosen_message(Engine& engine, const Message& m) {
  Folder folder;
  // The UIDVALIDITY is looked up for the folder m names, so m must still describe the place its
  // UID belongs to, as it does before a move.
  const int64_t uidvalidity =
      engine.store.get_folder(m.account_id, m.folder_path, folder) ? folder.uidvalidity : 0;
  json chosen{{"header_message_id", m.message_id},
              {"look", {{"date", m.date_iso}, {"from", m.from}, {"subject", m.subject}}},
              {"message_id", m.id},
              {"uid", m.uid},
              {"uidvalidity", uidvalidity}};
  // Without a Message-ID there is nothing to name the copy by, so the flag is left out.
  if (m.origin == MessageOrigin::sent && !m.message_id.empty()) chosen["sent_copy"] = true;
  return chosen;
}

void folder_changed(Engine& engine, const std::string& account_id, const std::string& folder) {
  engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", folder}});
}

// m is the caller's copy and is not updated by the move: m.folder_path still names the source when
// the payload is built and when the events go out.
QueuedMove move_locally_and_queue(Engine& engine, const CommandCall& call, const Message& m,
                                  const std::string& destination, const std::string& move_failed,
                                  const std::function<bool()>& also) {
  QueuedMove out;
  // A message moved where no folder is, or into one that holds no
  // messages, would be in no folder's view, and the server's move of it
  // could only fail.
  const std::string refused =
      move_destination_refusal(engine.store.list_folders(m.account_id), m, destination);
  if (!refused.empty()) {
    out.refusal = local_refusal(call, refused);
    return out;
  }
  QueueItem item = new_queue_item(m.account_id, "move");
  json payload = chosen_message(engine, m);
  payload["dest_folder"] = destination;
  payload["src_folder"] = m.folder_path;
  item.payload_json = json_dump_safe(payload);
  // An import moves in the store alone: the server never had it.
  const bool local = m.origin == MessageOrigin::import;
  // One transaction: a local move whose queue item was lost in a crash
  // would never reach the server.
  bool moved = false;
  const bool stored = write_together(engine.store, [&] {
    moved = engine.store.move_message_local(m.id, destination);
    // The order matters: also runs last, only once the move and any queue item are in, and a false
    // from any step undoes them all. snooze_message relies on this to store its record with the
    // move.
    return moved && (local || engine.store.enqueue(item)) && (!also || also());
  });
  if (!stored) {
    // moved tells a refused move from a later failure. A false from also reads as cannot_queue
    // here too, so a caller wanting its own wording keeps its own flag, as snooze_message does
    // with recorded.
    out.refusal = moved ? cannot_queue(call, "") : write_failed(call, move_failed);
    return out;
  }
  // Announced only after the commit, so a client that reloads on the event finds the message in
  // its new folder.
  folder_changed(engine, m.account_id, m.folder_path);
  folder_changed(engine, m.account_id, destination);
  if (!local) out.op_id = item.id;
  return out;
}

}  // namespace orvane
