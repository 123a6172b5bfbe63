// Queue work of the message kinds: the flags, the move and the permanent
// delete of one stored message on the server. The command changed the
// store when it queued the item; the row may have changed since (a sync
// may have stored the message again under a new id), so each item finds
// its message again first.

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <set>

#include "runtime/queue_work.h"
#include "runtime/server_folder.h"
#include "runtime/trash_destination.h"
#include "transport/imap_ops.h"

namespace orvane {

namespace {

struct Located {
  bool found = false;
  Message message;
  bool relocated = false;  // found by another way than its store id
};

// Whether the stored row m is the message the item was queued for, as far
// as its look tells: the Subject, From and Date the command recorded. An
// item of an earlier release recorded none; the engine gives it the look of
// its row when it starts (Store::queue_record_looks), and where that row
// was gone already its Message-ID decides, as it does for the local copy
// of a sent message ("sent_copy"): the server's copy that a sync stored in
// its place never has the look the engine gave it.
bool looks_as_chosen(const json& payload, const Message& m) {
  if (js_value(payload, "sent_copy", false)) return true;
  if (!payload.contains("look") || !payload["look"].is_object()) return true;
  const json& look = payload["look"];
  return js_value(look, "subject", "") == m.subject && js_value(look, "from", "") == m.from &&
         js_value(look, "date", "") == m.date_iso;
}

// Whether two payloads of message changes name the same message: the same
// store id, or the same Message-ID where there is one.
bool same_message(const json& payload, const json& other) {
  const std::string id = js_value(payload, "message_id", "");
  const std::string header_id = js_value(payload, "header_message_id", "");
  return (!id.empty() && js_value(other, "message_id", "") == id) ||
         (!header_id.empty() && js_value(other, "header_message_id", "") == header_id);
}

// The folders the message the user chose may be in: the one the change
// was made in (a move's source), a move's destination, and wherever a move
// of its own still in the queue takes it from one of them. Another
// folder's message is never the user's choice, whatever its Message-ID.
std::set<std::string> chosen_folders(QueueWork& work, const std::string& preferred) {
  std::set<std::string> folders{preferred};
  if (work.item.kind == "move") folders.insert(js_value(work.payload, "dest_folder", ""));
  std::vector<json> moves;
  for (const QueueItem& q : work.engine.store.queue_list("")) {
    if (q.id == work.item.id || q.account_id != work.item.account_id || q.kind != "move") continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (payload.is_object() && same_message(work.payload, payload)) moves.push_back(payload);
  }
  for (bool grew = true; grew;) {
    grew = false;
    for (const json& move : moves)
      if (folders.count(js_value(move, "src_folder", "")))
        grew |= folders.insert(js_value(move, "dest_folder", "")).second;
  }
  return folders;
}

// The item's message: by its store id; else the best of the account's
// messages with its Message-ID and its look in the folders the user's
// change concerns (in the preferred folder and on the server first); else,
// for a move, by the source folder and UID, while that folder is stored
// under the UIDVALIDITY the UID was given under: in a folder made anew the
// UID names another message. An import found so is another message than
// the item's, which was the server's.
Located locate_queued_message(QueueWork& work, const std::string& preferred) {
  Store& store = work.engine.store;
  const std::string id = js_value(work.payload, "message_id", "");
  const std::string header_id = js_value(work.payload, "header_message_id", "");
  Located out;
  if (!id.empty() && store.get_message(id, out.message) &&
      out.message.account_id == work.item.account_id) {
    out.found = true;
    return out;
  }
  const int64_t uid = js_value<long long>(work.payload, "uid", 0);
  const int64_t recorded = js_value<long long>(work.payload, "uidvalidity", 0);
  if (!header_id.empty()) {
    const std::set<std::string> folders = chosen_folders(work, preferred);
    const std::vector<Message> all = store.list_messages_by_header_id(work.item.account_id, header_id);
    // In the folder the change was made in, the UID it recorded names the
    // message while the folder keeps the UIDVALIDITY it was given under: a
    // row there under another UID is another message, however alike (one
    // another client filed with the same Message-ID, Subject, From and
    // Date), and the message itself is gone from there.
    Folder own;
    const bool named_by_uid = uid > 0 && recorded != 0 &&
                              store.get_folder(work.item.account_id, preferred, own) &&
                              own.uidvalidity == recorded;
    auto another = [&](const Message& m) {
      return named_by_uid && m.folder_path == preferred && m.uid != uid;
    };
    // 0: in the preferred folder and on the server; 1: in the preferred
    // folder; 2: on the server; 3: any other.
    auto rank = [&](const Message& m) {
      return (m.folder_path == preferred ? 0 : 2) + (m.uid > 0 ? 0 : 1);
    };
    const Message* pick = nullptr;
    for (const Message& m : all)
      if (m.origin != MessageOrigin::import && folders.count(m.folder_path) && !another(m) &&
          looks_as_chosen(work.payload, m) && (!pick || rank(m) < rank(*pick)))
        pick = &m;
    if (pick) {
      out = Located{true, *pick, pick->id != id};
      return out;
    }
  }
  const std::string src = js_value(work.payload, "src_folder", "");
  Folder source;
  if (work.item.kind == "move" && uid > 0 && !src.empty() &&
      store.get_folder(work.item.account_id, src, source) &&
      (recorded == 0 || source.uidvalidity == recorded) &&
      store.get_message_by_uid(work.item.account_id, src, uid, out.message) &&
      out.message.origin != MessageOrigin::import) {
    out.found = true;
    out.relocated = out.message.id != id;
  }
  return out;
}

// Nothing about an import goes to a server: the command made its change
// in the store, and an item of an earlier release queued for one is done
// as it is.
bool local_only(const Located& found) {
  return found.found && found.message.origin == MessageOrigin::import;
}

// The UIDVALIDITY the located row's UID was given under: the one the
// command recorded, when the row is the one it saw; else its folder's as
// stored (0 when not known).
int64_t uid_epoch(QueueWork& work, const Located& found) {
  const int64_t recorded = js_value<long long>(work.payload, "uidvalidity", 0);
  if (!found.relocated && recorded != 0) return recorded;
  Folder folder;
  return work.engine.store.get_folder(work.item.account_id, found.message.folder_path, folder)
             ? folder.uidvalidity
             : 0;
}

// A server failure; one that no retry can mend when the message is gone
// from a folder another client made anew.
QueueOutcome& server_failure(QueueOutcome& out) {
  out.category = "server";
  out.permanent = out.error == kMessageGoneFromServer;
  return out;
}

// Another unsettled item (pending or processing) of one of kinds on the
// same message: same store id, or same Message-ID when it has one.
std::string peer_operation(QueueWork& work, const Message& message,
                           std::initializer_list<const char*> kinds) {
  for (const QueueItem& q : work.engine.store.queue_list("")) {
    if (q.id == work.item.id || q.account_id != work.item.account_id) continue;
    if (q.status != "pending" && q.status != "processing") continue;
    bool kind_matches = false;
    for (const char* k : kinds) kind_matches |= q.kind == k;
    if (!kind_matches) continue;
    json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object()) continue;
    if (js_value(payload, "message_id", "") == message.id ||
        (!message.message_id.empty() &&
         js_value(payload, "header_message_id", "") == message.message_id))
      return q.kind;
  }
  return "";
}

// The payload's text at key replaces target when the key holds a text.
void take_text(const json& payload, const char* key, std::string& target) {
  if (payload.contains(key) && payload[key].is_string()) target = payload[key].get<std::string>();
}

// A flag the change names: the command writes only those the user named,
// an item of an earlier release all three.
std::optional<bool> named_flag(const json& payload, const char* key) {
  if (payload.contains(key) && payload[key].is_boolean()) return payload[key].get<bool>();
  return std::nullopt;
}

// The message as the change named it, while the located row is the one it
// was made on: in the folder it was made in (the row may have moved on
// since, by a later move), under the UID the row had there. A change made
// on a row a move had brought to its folder before the server's answer
// placed it there names no UID: the row's own names the message, where a
// move gave it one in that folder since; else none does, and the message
// there is the one with the row's very text, as for any row a move brought
// (resolve_live_uid), whatever the row has become since elsewhere.
void aim_at_chosen(const QueueWork& work, const Located& found, const char* folder_key,
                   Message& m) {
  if (found.relocated) return;
  take_text(work.payload, folder_key, m.folder_path);
  const int64_t uid = js_value<long long>(work.payload, "uid", 0);
  if (uid >= 1) {
    m.uid = uid;
  } else if (found.message.folder_path != m.folder_path) {
    m.uid = 0;
    if (m.origin == MessageOrigin::server) m.origin = MessageOrigin::moved;
  }
}

// A row an earlier release stored whose kind its file could not tell (an
// import under a UID of its own, or the server's copy of the message under
// that UID) is asked about first, in the folder and under the UID and
// UIDVALIDITY the change was made on, as its folder's sync would ask: the
// UID may name another message on the server. Only the server's copy is
// changed there; an import's change stays in the store. Until the server
// has told, nothing is sent: the answer is a failure to retry.
std::optional<QueueOutcome> decide_row_first(QueueWork& work, Located& found,
                                             const char* folder_key) {
  if (!found.found || found.message.origin != MessageOrigin::undecided) return std::nullopt;
  Store& store = work.engine.store;
  Message row = found.message;
  // Where the store moved the row, its folder now says nothing of the UID
  // the change was made on.
  row.uidvalidity = found.relocated ? uid_epoch(work, found)
                                    : js_value<long long>(work.payload, "uidvalidity", 0);
  if (!found.relocated) {
    take_text(work.payload, folder_key, row.folder_path);
    row.uid = js_value<long long>(work.payload, "uid", row.uid);
  }
  row.folder_path = resolve_server_folder(store, work.account, row.folder_path);
  std::string err;
  const int holds = imap_holds_row_itself(work.account, row, work.secret, work.oauth, err);
  if (holds < 0) {
    QueueOutcome out = QueueOutcome::failed(err, "server");
    out.located = found.message;
    return out;
  }
  // A row the store moved stands for the server's copy in its new folder
  // until the server's move gives it its UID there.
  const MessageOrigin origin = holds == 0                ? MessageOrigin::import
                               : found.message.uid >= 1 ? MessageOrigin::server
                                                        : MessageOrigin::moved;
  if (store.decide_origin(found.message.id, origin)) {
    found.message.origin = origin;
    return std::nullopt;
  }
  // A sync of its folder may have decided it meanwhile.
  if (store.get_message(found.message.id, found.message) &&
      found.message.origin != MessageOrigin::undecided)
    return std::nullopt;
  QueueOutcome out = QueueOutcome::failed("cannot store what the message is", "local");
  out.located = found.message;
  return out;
}

void folder_changed(Engine& engine, const std::string& account_id, const std::string& folder) {
  engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", folder}});
}

// The move of the row queued next after this one, where the user moved
// the row on before this one reached the server: it sets out from the
// folder this one took the message to, made on the row under no UID there.
// The copy this one proved is the message it takes, and it is given that
// copy's UID under the folder's UIDVALIDITY, as a move made on the server's
// row would have recorded: the UID then stands for the row until that move
// is settled, and no sync lists the message there again under another id,
// which the move, without MOVE, would count as another device's copy of the
// same bytes and copy the message twice.
void hand_copy_to_next_move(QueueWork& work, const std::string& id, const MovePlace& place) {
  Store& store = work.engine.store;
  const std::string destination = js_value(work.payload, "dest_folder", "");
  bool after = false;
  for (const QueueItem& q : store.queue_list("")) {
    after |= q.id == work.item.id;
    if (!after || q.id == work.item.id || q.account_id != work.item.account_id ||
        q.kind != "move" || (q.status != "pending" && q.status != "processing"))
      continue;
    const json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object() || js_value(payload, "message_id", "") != id) continue;
    Folder folder;
    if (js_value(payload, "src_folder", "") == destination &&
        js_value<long long>(payload, "uid", 0) <= 0 &&
        store.get_folder(work.item.account_id, destination, folder))
      store.queue_patch_payload(
          q.id, json_dump_safe(json{{"uid", place.dest_uid}, {"uidvalidity", folder.uidvalidity}}));
    return;
  }
}

// After the server moved the message, the local row takes its UID in the
// destination where the move proved which copy there is the message's,
// unless the client has moved it on since: a later move of the row, still
// to be made, owns where the row is, even back in this destination (the
// user moved it away and back), and finds the copy there itself. Without
// proof the row stays as it is, standing for the server's copy, for a sync
// to place: a look-alike another client filed there is stored as the
// message it is.
void adopt_destination_uid(QueueWork& work, const std::string& id, const std::string& destination,
                           const MovePlace& place) {
  Store& store = work.engine.store;
  Message row;
  if (place.dest_uid == 0 || !store.get_message(id, row)) return;
  for (const QueueItem& q : store.queue_list("")) {
    if (q.id == work.item.id || q.account_id != work.item.account_id || q.kind != "move" ||
        (q.status != "pending" && q.status != "processing"))
      continue;
    const json payload = json::parse(q.payload_json, nullptr, false);
    if (payload.is_object() && js_value(payload, "message_id", "") == id)
      return hand_copy_to_next_move(work, id, place);
  }
  if (row.folder_path == destination)
    store.place_message(id, destination, place.dest_uid, place.dest_copy_row);
}

// The user's flag changes of the row that the move's answer tells where to
// find now: one made on the row where the move was taking it, before the
// server named its UID there, and one made in the source on the message the
// move took from there, still to be written. The answer proves the copy
// the message is now (the one the server named, or the one with its very
// text), so each such change names that copy: a change tried after a later
// move of the row took the message on still reaches it, never a look-alike
// left where it was made. All of them are changes of this one message.
void carry_flag_changes(QueueWork& work, const Located& found, const MovePlace& place) {
  if (place.dest_uid == 0 || found.relocated) return;
  const std::string& id = found.message.id;
  Store& store = work.engine.store;
  const std::string source = js_value(work.payload, "src_folder", "");
  const std::string destination = js_value(work.payload, "dest_folder", "");
  // The UIDs the source knew the message under: the one the move took,
  // and the one the move was made on (0 for a row a move had brought there
  // before the server named its UID).
  std::set<int64_t> source_uids{js_value<long long>(work.payload, "uid", 0)};
  if (place.source_uid != 0) source_uids.insert(place.source_uid);
  QueueItem self;
  if (store.queue_get(work.item.id, self)) {
    const json recorded = json::parse(self.payload_json, nullptr, false);
    if (recorded.is_object()) source_uids.insert(js_value<long long>(recorded, "uid", 0));
  }
  Folder folder;
  const int64_t validity =
      store.get_folder(work.item.account_id, destination, folder) ? folder.uidvalidity : 0;
  const std::string named = json_dump_safe(
      json{{"folder", destination}, {"uid", place.dest_uid}, {"uidvalidity", validity}});
  // Whatever the change's status: a pass holding it works the payload it
  // read, and a later try, or a retry of one given up, reads this one.
  for (const QueueItem& q : store.queue_list("")) {
    if (q.id == work.item.id || q.account_id != work.item.account_id || q.kind != "set_flags")
      continue;
    const json payload = json::parse(q.payload_json, nullptr, false);
    if (!payload.is_object() || js_value(payload, "message_id", "") != id) continue;
    const std::string folder_made = js_value(payload, "folder", "");
    const int64_t uid = js_value<long long>(payload, "uid", 0);
    if ((folder_made == destination && uid <= 0) ||
        (folder_made == source && source_uids.count(uid)))
      store.queue_patch_payload(q.id, named);
  }
}

// What a move recorded before it sent its COPY or MOVE (the item's
// submission), and once the server answered it, and back. An item of an
// earlier release that says only "copying" recorded nothing that tells its
// copy: it is copied again, as a second copy is better than a lost one.
std::optional<MoveSent> recorded_move(const std::string& submission) {
  const json sent = json::parse(submission, nullptr, false);
  if (!sent.is_object()) return std::nullopt;
  auto count = [&](const char* key) {
    return static_cast<size_t>(std::max(js_value<long long>(sent, key, 0), 0LL));
  };
  auto uid = [&](const char* key) {
    return static_cast<uint32_t>(std::clamp(js_value<long long>(sent, key, 0), 0LL,
                                            static_cast<long long>(UINT32_MAX)));
  };
  MoveSent out{{uid("size"), js_value(sent, "internaldate", ""), js_value(sent, "subject", ""),
                js_value(sent, "message_id", "")},
               uid("uid_floor"),
               count("twins"),
               count("elsewhere"),
               uid("copied_uid"),
               uid("copied_validity"),
               std::nullopt};
  if (sent.contains("flags") && sent["flags"].is_array()) {
    out.flags.emplace();
    for (const json& flag : sent["flags"])
      if (flag.is_string()) out.flags->insert(flag.get<std::string>());
  }
  return out;
}
std::string move_record(const MoveSent& sent) {
  json record{{"copied_uid", sent.copied_uid},
              {"copied_validity", sent.copied_validity},
              {"elsewhere", sent.elsewhere},
              {"internaldate", sent.look.internaldate},
              {"message_id", sent.look.message_id},
              {"size", sent.look.size},
              {"subject", sent.look.subject},
              {"twins", sent.twins},
              {"uid_floor", sent.uid_floor}};
  if (sent.flags) record["flags"] = *sent.flags;
  return json_dump_safe(record);
}

// The message an item recorded when it was queued, for an item whose row
// is gone: a sync may have removed it (the server no longer holds it), or
// an earlier run of the item deleted it and was cut off before the item
// left the queue. The server is asked about it in its folder alone: by its
// UID under its UIDVALIDITY, else by its Message-ID and look. None when the
// item recorded neither (an item of an earlier release, or a message
// without a Message-ID queued before its folder was synchronised): then
// nothing says which server message it was. A sent message's local copy
// is asked for by its Message-ID alone (looks_as_chosen).
std::optional<Message> recorded_message(QueueWork& work) {
  const json& p = work.payload;
  Message m;
  m.account_id = work.item.account_id;
  m.message_id = js_value(p, "header_message_id", "");
  m.uid = js_value<long long>(p, "uid", 0);
  m.uidvalidity = js_value<long long>(p, "uidvalidity", 0);
  if (m.message_id.empty() && (m.uid <= 0 || m.uidvalidity == 0)) return std::nullopt;
  if (js_value(p, "sent_copy", false)) m.origin = MessageOrigin::sent;
  if (p.contains("look") && p["look"].is_object()) {
    m.subject = js_value(p["look"], "subject", "");
    m.from = js_value(p["look"], "from", "");
    m.date_iso = js_value(p["look"], "date", "");
  }
  m.folder_path = resolve_server_folder(work.engine.store, work.account, js_value(p, "folder", ""));
  return m;
}

// A delete whose row is gone is done once its folder no longer holds it.
QueueOutcome delete_without_row(QueueWork& work) {
  const std::optional<Message> gone = recorded_message(work);
  if (!gone) {
    QueueOutcome out = QueueOutcome::failed("message not found locally", "local");
    out.permanent = true;
    return out;
  }
  QueueOutcome out;
  out.ok = imap_delete_permanent(work.engine.store, work.account, *gone, work.secret, work.oauth,
                                 out.error);
  if (!out.ok) server_failure(out);
  return out;
}

// An agent's move is tested again against the folders the server lists
// now: another client may have made its destination a trash, or removed
// it, since the agent asked. Refused, it is never made, and the message
// goes back where the server still holds it.
std::optional<QueueOutcome> agent_move_refused(QueueWork& work, const std::string& destination) {
  if (js_value(work.payload, "agent_id", "").empty()) return std::nullopt;
  std::string err;
  std::vector<Folder> folders;
  if (!imap_list_folders(work.account, work.secret, work.oauth, folders, err))
    return QueueOutcome::failed(err, "server");
  const std::string asked = js_value(work.payload, "dest_folder", "");
  const char* refusal = kTrashMoveRefusal;
  if (std::none_of(folders.begin(), folders.end(),
                   [&](const Folder& f) { return f.path == destination; }))
    refusal = kDestinationNotFound;
  else if (!is_trash_destination(asked, &work.account, folders) &&
           !is_trash_destination(destination, &work.account, folders))
    return std::nullopt;
  QueueOutcome out = QueueOutcome::failed(refusal, "local");
  out.permanent = true;
  return out;
}

}  // namespace

std::vector<QueueOutcome> queue_set_flags(std::span<QueueWork> run) {
  std::vector<QueueOutcome> outcomes(run.size());
  std::vector<FlagChange> changes;
  std::vector<size_t> index;  // outcome of each change
  for (size_t i = 0; i < run.size(); ++i) {
    QueueWork& work = run[i];
    Located found = locate_queued_message(work, js_value(work.payload, "folder", ""));
    if (std::optional<QueueOutcome> waiting = decide_row_first(work, found, "folder")) {
      outcomes[i] = std::move(*waiting);
      continue;
    }
    Message m;
    if (found.found) {
      outcomes[i].located = found.message;
      if (local_only(found)) {
        outcomes[i].ok = true;
        continue;
      }
      m = found.message;
      m.uidvalidity = uid_epoch(work, found);
      // Where the row moved on since, a look-alike in the folder the
      // change was made in may share its Message-ID and look.
      aim_at_chosen(work, found, "folder", m);
      m.folder_path = resolve_server_folder(work.engine.store, work.account, m.folder_path);
    } else if (std::optional<Message> recorded = recorded_message(work)) {
      // Its row is gone: the server says whether its folder still holds it.
      m = std::move(*recorded);
    } else {
      outcomes[i] = QueueOutcome::failed("message not found locally", "local");
      outcomes[i].not_found_locally = true;
      continue;
    }
    changes.push_back(FlagChange{std::move(m), named_flag(work.payload, "seen"),
                                 named_flag(work.payload, "flagged"),
                                 named_flag(work.payload, "answered")});
    index.push_back(i);
  }
  if (changes.empty()) return outcomes;
  QueueWork& first = run.front();
  std::vector<std::string> errs;
  imap_apply_flags_many(first.engine.store, first.account, changes, first.secret, first.oauth,
                        errs);
  for (size_t k = 0; k < changes.size(); ++k) {
    QueueOutcome& out = outcomes[index[k]];
    out.ok = errs[k].empty();
    if (!out.ok) {
      out.error = errs[k];
      server_failure(out);
    }
  }
  return outcomes;
}

bool move_copy_unsettled(const QueueItem& item) {
  if (item.kind != "move" || item.status != "pending") return false;
  const std::optional<MoveSent> sent = recorded_move(item.submission);
  return sent && sent->flags.has_value();
}

QueueOutcome queue_move(QueueWork& work) {
  Store& store = work.engine.store;
  Located found = locate_queued_message(work, js_value(work.payload, "src_folder", ""));
  if (!found.found) return QueueOutcome::failed("message not found locally", "local");
  if (std::optional<QueueOutcome> waiting = decide_row_first(work, found, "src_folder"))
    return *waiting;
  if (local_only(found)) return QueueOutcome::done();
  QueueOutcome out;
  out.located = found.message;
  const bool peer = !peer_operation(work, found.message, {"move", "delete"}).empty();
  Message m = found.message;
  m.uidvalidity = uid_epoch(work, found);
  aim_at_chosen(work, found, "src_folder", m);
  m.folder_path = resolve_server_folder(store, work.account, m.folder_path);
  const std::string destination =
      resolve_server_folder(store, work.account, js_value(work.payload, "dest_folder", ""));
  // A row found again in the destination itself is no source: a sync
  // stored there the copy an earlier try made (its answer lost) after the
  // row the move was made on went. The message is looked for where the
  // move was made on it, and once gone from there, the copy the move
  // recorded is its own; moved onto itself, the copy would be removed as
  // its source.
  if (found.relocated && m.folder_path == destination) {
    m.folder_path =
        resolve_server_folder(store, work.account, js_value(work.payload, "src_folder", ""));
    m.uid = js_value<long long>(work.payload, "uid", 0);
    m.uidvalidity = js_value<long long>(work.payload, "uidvalidity", 0);
    if (m.uid < 1 && m.origin == MessageOrigin::server) m.origin = MessageOrigin::moved;
  }
  std::optional<QueueOutcome> refused = agent_move_refused(work, destination);
  // A folder the server lists \Noselect refuses the message at every try.
  Folder target;
  if (!refused && store.get_folder(work.item.account_id, destination, target) &&
      !target.selectable) {
    refused = QueueOutcome::failed(kDestinationHoldsNoMessages, "local");
    refused->permanent = true;
  }
  if (refused) {
    refused->located = found.message;
    // Nothing was moved: the server holds the message where the command
    // found it.
    if (refused->permanent && !found.relocated && m.uid > 0) {
      refused->place.in_source = 1;
      refused->place.source_uid = static_cast<uint32_t>(m.uid);
    }
    return *refused;
  }
  // Kept across retries and restarts: a try cut off after its COPY, or
  // after its MOVE before the answer came, leaves a copy that only what it
  // recorded can tell.
  const CopyRecord copies{.sent = recorded_move(work.item.submission),
                          .record = [&](const MoveSent& sent) {
                            return store.queue_set_submission(work.item.id, move_record(sent));
                          }};
  if (!imap_move(store, work.account, m, destination, work.secret, work.oauth, out.error, peer,
                 &out.place, copies))
    return server_failure(out);
  adopt_destination_uid(work, found.message.id, destination, out.place);
  carry_flag_changes(work, found, out.place);
  out.ok = true;
  return out;
}

QueueOutcome queue_delete(QueueWork& work) {
  Store& store = work.engine.store;
  Located found = locate_queued_message(work, js_value(work.payload, "folder", ""));
  if (!found.found) return delete_without_row(work);
  if (std::optional<QueueOutcome> waiting = decide_row_first(work, found, "folder"))
    return *waiting;
  QueueOutcome out;
  out.located = found.message;
  const std::string loaded_folder = found.message.folder_path;
  const Message& message = found.message;
  const std::string& account_id = work.item.account_id;

  // Only here: an import, or a row under a local UID that nothing could
  // find on the server.
  if (message.origin == MessageOrigin::import || (message.uid <= 0 && message.message_id.empty())) {
    store.delete_message_local(message.id);
    folder_changed(work.engine, account_id, loaded_folder);
    out.ok = true;
    return out;
  }
  const std::string peer = peer_operation(work, message, {"move"});
  if (!peer.empty())
    return QueueOutcome::failed(
        "permanent delete deferred: a " + peer + " op for the same message has not settled",
        "server");

  // The message chosen alone: another one sharing its Message-ID, in this
  // folder or any other, is not the user's choice.
  Message on_server = message;
  aim_at_chosen(work, found, "folder", on_server);
  on_server.folder_path = resolve_server_folder(store, work.account, on_server.folder_path);
  on_server.uidvalidity = uid_epoch(work, found);
  if (!imap_delete_permanent(store, work.account, on_server, work.secret, work.oauth, out.error))
    return server_failure(out);
  store.delete_message_local(message.id);
  folder_changed(work.engine, account_id, loaded_folder);
  out.ok = true;
  return out;
}

}  // namespace orvane
