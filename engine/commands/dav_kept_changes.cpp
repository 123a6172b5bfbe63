#include "commands/dav_kept_changes.h"

#include <algorithm>
#include <optional>

#include "commands/store_writes.h"

namespace orvane {

namespace {

// A text the payload keeps under key; none when it keeps none there.
std::optional<std::string> text_at(const json& payload, const std::string& key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json payload_of(const QueueItem& q) {
  json payload = json::parse(q.payload_json, nullptr, false);
  return payload.is_object() ? payload : json::object();
}

bool waits_for_server(const QueueItem& q) {
  return q.status == "pending" || q.status == "processing" || q.status == "failed";
}

// The change of item taken out of the local copy and of the versions the
// changes after it (later, in queue order) were made on. chain is the
// resource's changes of the kind still in the queue, item among them.
// Nothing tells what the change changed where it kept no version it was
// made on (an item an earlier release queued) or the next one kept none;
// and a conflict kept after it holds it (the local copy shows the
// server's copy that won): the local copy then stays as it is. False when
// the store refused it.
bool take_out_change(Engine& engine, const QueueItem& item, const json& payload, const DavKeptKind& kind,
                     const DavLocalCopy& local, const std::vector<QueueItem>& chain, bool& restored) {
  const std::string base_key = "base_" + kind.text_name;
  const std::optional<std::string> before = text_at(payload, base_key);
  if (!before || local.keep_as_is(payload)) return true;
  auto at = std::find_if(chain.begin(), chain.end(), [&](const QueueItem& q) { return q.id == item.id; });
  std::vector<QueueItem> later(at == chain.end() ? chain.end() : at + 1, chain.end());
  if (std::any_of(later.begin(), later.end(), [](const QueueItem& q) { return q.status == "conflict"; })) return true;

  // The local copy shows the changes on the server's copy a sync kept
  // beside the first of them, where it kept one: compared without it, the
  // versions all stand on the version that first change was made on.
  auto first = std::find_if(chain.begin(), chain.end(), waits_for_server);
  const json first_payload = first == chain.end() ? json::object() : payload_of(*first);
  const std::optional<std::string> made_on = text_at(first_payload, base_key);
  const std::optional<std::string> server = text_at(first_payload, "server_" + kind.text_name);
  const bool shown = made_on && server && !server->empty();
  auto unshown = [&](const std::string& text) {
    return shown && !text.empty() ? kind.take_out(*made_on, *server, text) : text;
  };

  const std::string now = local.read();
  std::string after = now;
  if (!later.empty()) {
    std::optional<std::string> next = text_at(payload_of(later.front()), base_key);
    if (!next) return true;
    after = *next;
  }
  const std::string from = unshown(*before);
  const std::string to = unshown(after);
  std::string taken = kind.take_out(from, to, unshown(now));
  if (shown && !taken.empty()) taken = kind.show_on(*made_on, taken, *server);
  if (taken != now) {
    // A resource deleted here and brought back keeps the tag it had.
    if (!local.write(taken, now.empty() ? js_value(payload, "base_etag", "") : "", true)) return false;
    restored = true;
  }
  for (const QueueItem& q : later) {
    std::optional<std::string> made = text_at(payload_of(q), base_key);
    if (!made) continue;
    const std::string without = kind.take_out(from, to, *made);
    if (without != *made && !engine.store.queue_patch_payload(q.id, json_dump_safe(json{{base_key, without}})))
      return false;
  }
  return true;
}

// The only change of the resource let go: the local copy takes the
// server's copy a sync kept beside it, else the version it was made on (a
// new resource: none). False when the store refused it.
bool take_server_copy_again(const QueueItem& item, const json& payload, const DavKeptKind& kind,
                            const DavLocalCopy& local, bool& restored) {
  // Nothing of the change is held here when the resource was deleted here
  // since (unless that was the change).
  if (!item.kind.ends_with("_delete") && local.read().empty()) return true;
  const std::string server_key = "server_" + kind.text_name;
  const std::string base_key = "base_" + kind.text_name;
  const bool noted = payload.contains(server_key);
  if (!noted && !payload.contains(base_key) && !item.kind.ends_with("_create")) return local.read_again();
  const std::string text = js_value(payload, (noted ? server_key : base_key).c_str(), "");
  const std::string etag = js_value(payload, noted ? "server_etag" : "base_etag", "");
  return restored = local.write(text, etag, false);
}

// Puts the changes taken over (back) into the queue again where they
// were. The queue orders the changes of a resource by the second each was
// made in, then by when it was stored: the resource's changes still
// waiting from a second no later than theirs, made after them, are stored
// again behind them. False when the store refused it.
bool put_back_in_place(Engine& engine, const std::vector<QueueItem>& back, const std::string& account_id,
                       const std::string& href, const std::string& prefix) {
  int64_t last = 0;
  for (const QueueItem& q : back) last = std::max(last, q.created_at);
  std::vector<QueueItem> behind = engine.store.queue_resource_items(account_id, href);
  std::erase_if(behind, [&](const QueueItem& q) {
    return !q.kind.starts_with(prefix) || q.created_at > last || q.status == "processing" || !waits_for_server(q);
  });
  for (const QueueItem& q : behind) {
    if (!engine.store.queue_remove_idle(q.id)) return false;
  }
  for (const QueueItem& q : back) {
    if (!engine.store.enqueue(q)) return false;
  }
  for (const QueueItem& q : behind) {
    if (!engine.store.enqueue(q)) return false;
  }
  return true;
}

// A delete let go brings back the changes it had taken over (back, kept
// in its payload), as they were and where they were in the queue: the
// event or contact comes back as the delete found it, with those changes
// and the ones still queued before it on it, and the server's copy a sync
// kept beside the delete stands beside the changes that owe it again.
// False when the store refused it.
bool bring_back_taken_over(Engine& engine, const QueueItem& del, const json& payload, const DavKeptKind& kind,
                           const DavLocalCopy& local, std::vector<QueueItem> back, DroppedAlong& along,
                           bool& restored) {
  const std::string server_key = "server_" + kind.text_name;
  for (QueueItem& q : back) {
    q.account_id = del.account_id;
    if (payload.contains(server_key) && waits_for_server(q)) {
      json held = payload_of(q);
      held[server_key] = payload[server_key];
      held["server_etag"] = js_value(payload, "server_etag", "");
      q.payload_json = json_dump_safe(held);
    }
  }
  if (!put_back_in_place(engine, back, del.account_id, js_value(payload, "href", ""), kind.prefix)) return false;
  along.back = back;
  std::vector<QueueItem> chain = engine.store.queue_resource_items(del.account_id, js_value(payload, "href", ""));
  std::erase_if(chain, [&](const QueueItem& q) { return !q.kind.starts_with(kind.prefix); });
  if (std::none_of(chain.begin(), chain.end(), waits_for_server))
    return take_server_copy_again(del, payload, kind, local, restored);
  auto place = std::find_if(chain.begin(), chain.end(), [&](const QueueItem& q) { return q.created_at > del.created_at; });
  chain.insert(place, del);
  return take_out_change(engine, del, payload, kind, local, chain, restored);
}

// The version the local copy shows the resource's unwritten changes on,
// as a sync takes it: the server's copy a sync kept beside the first of
// them, else the version it was made on; with none waiting, the local
// copy itself, which is then the server's copy as last read.
struct ShownOn {
  std::string text;
  std::string etag;
};

ShownOn shown_on_now(const std::vector<QueueItem>& chain, const DavKeptKind& kind, const DavLocalCopy& local) {
  auto first = std::find_if(chain.begin(), chain.end(), waits_for_server);
  if (first != chain.end()) {
    const json held = payload_of(*first);
    if (std::optional<std::string> server = text_at(held, "server_" + kind.text_name))
      return {*server, js_value(held, "server_etag", "")};
    if (std::optional<std::string> base = text_at(held, "base_" + kind.text_name))
      return {*base, js_value(held, "base_etag", "")};
  }
  return {local.read(), local.tag()};
}

// What the changes a conflict took over make of the resource without the
// conflict's own change: the version that change was made on, which those
// before it made (superseded_<text>); where some came after it (marked
// "after"), the user's version the conflict keeps with the conflict's own
// change taken out.
std::string without_own_change(const json& payload, const DavKeptKind& kind) {
  const std::string made_on = js_value(payload, ("superseded_" + kind.text_name).c_str(),
                                       js_value(payload, ("base_" + kind.text_name).c_str(), ""));
  for (const json& kept : payload.value("superseded", json::array())) {
    if (!kept.is_object() || !kept.value("after", false)) continue;
    const std::optional<std::string> next =
        text_at(json::parse(js_value(kept, "payload_json", ""), nullptr, false), "base_" + kind.text_name);
    const std::optional<std::string> user = text_at(payload, "user_" + kind.text_name);
    return next && user ? kind.take_out(made_on, *next, *user) : made_on;
  }
  return made_on;
}

// A change kept as a conflict let go (or one taken back from such a
// conflict, its own change already taken out of the local copy) brings
// back the changes given up that ended with it (back, kept in its
// payload), as they were and where they were in the queue; the conflict's
// own change alone goes. The local copy shows them on the server's copy
// it stands on, as a sync shows a given-up change (each field they changed
// keeps their value, the changes made here since keep theirs), and each
// waiting one keeps that copy beside it; the versions the changes still
// queued were made on take them too, so that a later drop or merge finds
// them there. False when the store refused it.
bool bring_back_under_conflict(Engine& engine, const QueueItem& item, const json& payload, const DavKeptKind& kind,
                               const DavLocalCopy& local, std::vector<QueueItem> back, DroppedAlong& along,
                               bool& restored) {
  const std::string server_key = "server_" + kind.text_name;
  const std::string base_key = "base_" + kind.text_name;
  std::vector<QueueItem> chain = engine.store.queue_resource_items(item.account_id, js_value(payload, "href", ""));
  std::erase_if(chain, [&](const QueueItem& q) { return !q.kind.starts_with(kind.prefix) || !waits_for_server(q); });
  const ShownOn on = shown_on_now(chain, kind, local);

  auto first = std::find_if(back.begin(), back.end(), waits_for_server);
  const std::optional<std::string> made_on = first == back.end() ? std::nullopt : text_at(payload_of(*first), base_key);
  if (made_on && !local.keep_as_is(payload)) {
    const std::string mine = without_own_change(payload, kind);
    auto with_mine = [&](const std::string& text) { return text.empty() ? mine : kind.show_on(*made_on, mine, text); };
    const std::string now = local.read();
    std::string shown = now;
    if (now == on.text) {
      shown = with_mine(on.text);
    } else if (!now.empty()) {
      // The changes queued since stand on the server's copy and win where
      // they changed a field again.
      shown = on.text.empty() ? with_mine(now) : kind.show_on(on.text, now, with_mine(on.text));
    }
    if (shown != now) {
      if (!local.write(shown, now.empty() ? on.etag : "", true)) return false;
      restored = true;
    }
    for (const QueueItem& q : chain) {
      const std::optional<std::string> made = text_at(payload_of(q), base_key);
      if (!made || made->empty()) continue;
      const std::string taken = with_mine(*made);
      if (taken != *made && !engine.store.queue_patch_payload(q.id, json_dump_safe(json{{base_key, taken}})))
        return false;
    }
  }
  for (QueueItem& q : back) {
    q.account_id = item.account_id;
    if (waits_for_server(q)) {
      json held = payload_of(q);
      held[server_key] = on.text;
      held["server_etag"] = on.etag;
      q.payload_json = json_dump_safe(held);
    }
  }
  if (!put_back_in_place(engine, back, item.account_id, js_value(payload, "href", ""), kind.prefix)) return false;
  along.back = back;
  return true;
}

}  // namespace

bool dav_give_up_change(Engine& engine, const QueueItem& item, const DavKeptKind& kind, const DavLocalCopy& local,
                        DroppedAlong& along, bool& restored) {
  const json payload = payload_of(item);
  const std::string href = js_value(payload, "href", "");
  const bool named = !href.empty() && !js_value(payload, kind.collection_key.c_str(), "").empty();
  return write_together(engine.store, [&] {
    along = DroppedAlong();
    restored = false;
    if (!named) return engine.store.queue_remove_idle(item.id);
    std::vector<QueueItem> chain = engine.store.queue_resource_items(item.account_id, href);
    std::erase_if(chain, [&](const QueueItem& q) { return !q.kind.starts_with(kind.prefix); });
    OtherChanges others = other_changes_of(engine, item, href, kind.prefix);
    if (!engine.store.queue_remove_idle(item.id)) return false;
    std::vector<QueueItem> back = superseded_items(payload);
    // A conflict's own change is not on the local copy, which shows the
    // server's copy that won.
    if (item.status == "conflict")
      return back.empty() || bring_back_under_conflict(engine, item, payload, kind, local, std::move(back), along, restored);
    if (!back.empty() && item.kind.ends_with("_delete"))
      return bring_back_taken_over(engine, item, payload, kind, local, std::move(back), along, restored);
    if (item.kind.ends_with("_create")) {
      // The changes of the new resource go with it, and so does the
      // resource.
      if (!drop_changes_after_create(engine, others, along)) return false;
      others.any = false;
    }
    const bool taken_out = others.any ? take_out_change(engine, item, payload, kind, local, chain, restored)
                                      : take_server_copy_again(item, payload, kind, local, restored);
    // Taken back from a conflict, the change still carries those it took
    // over; they come back as the conflict's drop brings them.
    if (!taken_out || back.empty()) return taken_out;
    bool shown = false;
    if (!bring_back_under_conflict(engine, item, payload, kind, local, std::move(back), along, shown)) return false;
    restored = restored || shown;
    return true;
  });
}

}  // namespace orvane
