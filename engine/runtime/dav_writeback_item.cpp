#include "runtime/dav_writeback_item.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "commands/queued_op.h"
#include "commands/store_writes.h"

namespace orvane {

namespace {

// The sends kept per item: enough for every attempt of one.
constexpr size_t kSentTextsKept = 8;

// Whether an item of the resource before this one in the queue is still to
// be written.
bool waits_behind(Engine& engine, const QueueItem& item, const std::string& href) {
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) return false;
    if (q.status == "pending" || q.status == "processing") return true;
  }
  return false;
}

json sent_list(const std::string& submission) {
  json sent = json::parse(submission, nullptr, false);
  return sent.is_array() ? sent : json::array();
}

}  // namespace

std::optional<CalDav> dav_writeback_begin(Engine& engine, const QueueItem& claimed, const Account& account,
                                          QueueItem& item, json& payload) {
  item = claimed;
  QueueItem stored;
  if (engine.store.queue_get(claimed.id, stored)) item.payload_json = stored.payload_json;
  payload = json::parse(item.payload_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  std::string href = js_value(payload, "href", "");
  if (!href.empty() && waits_behind(engine, item, href)) {
    engine.store.queue_unclaim(item.id);
    return std::nullopt;
  }

  std::string secret;
  std::string err;
  std::string category;
  // The settings the secret is stored beside are the ones it goes to.
  Account current = account;
  if (!engine.get_secret(current, secret, err, category)) {
    engine.dav_item_retry_or_fail(item, err, category);
    return std::nullopt;
  }
  return dav_client_for(current, secret);
}

DavWrite dav_item_write(Engine& engine, const QueueItem& item, const std::string& href,
                        const std::string& base_etag) {
  DavWrite write;
  write.href = href;
  write.known_etag = base_etag;
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (!q.kind.starts_with("cal_") && !q.kind.starts_with("card_")) continue;
    for (const json& text : sent_list(q.submission)) {
      if (text.is_string()) write.sent_before.push_back(text.get<std::string>());
    }
  }
  write.sending = [&engine, id = item.id](const std::string& text) {
    QueueItem stored;
    json sent = engine.store.queue_get(id, stored) ? sent_list(stored.submission) : json::array();
    sent.push_back(text);
    if (sent.size() > kSentTextsKept) sent.erase(sent.begin());
    engine.store.queue_set_submission(id, json_dump_safe(sent));
  };
  write.not_taken = [&engine, id = item.id](const std::string& text) {
    QueueItem stored;
    if (!engine.store.queue_get(id, stored)) return;
    json sent = sent_list(stored.submission);
    // The last time it was sent: sent again since, it may have landed then.
    for (size_t i = sent.size(); i-- > 0;) {
      if (sent[i] == text) {
        sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(i));
        engine.store.queue_set_submission(id, json_dump_safe(sent));
        return;
      }
    }
  };
  return write;
}

namespace {

// The kind prefix of an item, "cal_" or "card_".
std::string kind_prefix(const QueueItem& item) { return item.kind.substr(0, item.kind.find('_') + 1); }

}  // namespace

namespace {

// The first item of the resource before this one, of its kind, still
// failed: the local copy holds its change, which the server does not have.
std::optional<QueueItem> first_failed_before(Engine& engine, const QueueItem& item, const std::string& href) {
  const std::string prefix = kind_prefix(item);
  for (QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) break;
    if (q.status == "failed" && q.kind.starts_with(prefix) && json::parse(q.payload_json, nullptr, false).is_object())
      return std::move(q);
  }
  return std::nullopt;
}

}  // namespace

json dav_base_payload(Engine& engine, const QueueItem& item, const json& payload, const std::string& href) {
  std::optional<QueueItem> earlier = first_failed_before(engine, item, href);
  return earlier ? json::parse(earlier->payload_json) : payload;
}

DavMadeOn dav_made_on(Engine& engine, const QueueItem& item, const json& payload, const DavWrite& write,
                      const std::string& text_name) {
  DavMadeOn on;
  const std::string key = "base_" + text_name;
  const json base = dav_base_payload(engine, item, payload, write.href);
  if (base.contains(key)) on.known = js_value(base, key.c_str(), "");
  if (on.known || item.kind.ends_with("_create")) on.sent = write.sent_before;
  return on;
}

void dav_delete_where_unchanged(DavWrite& write, const DavMadeOn& made_on,
                                std::function<std::vector<std::string>(const std::string& copy)> changed_there,
                                std::vector<std::string>& contested) {
  if (!made_on.any()) return;
  write.merge_onto = [changed_there = std::move(changed_there),
                      &contested](const std::string& copy) -> std::optional<std::string> {
    contested = changed_there(copy);
    if (!contested.empty()) return std::nullopt;
    return std::string();
  };
}

json dav_made_on_patch(const std::string& text_name, const std::string& text, const std::string& etag,
                       const std::string& digest) {
  return json{{"base_" + text_name, text},
              {"base_etag", etag},
              {"base_digest", strong_etag(etag) || digest.empty() ? json() : json(digest)},
              {"server_" + text_name, nullptr},
              {"server_etag", nullptr}};
}

bool dav_rebase_change(Engine& engine, const QueueItem& item, json& payload, const std::string& href,
                       const std::string& text_name, const DavResourceRead& copy, const std::string& digest) {
  const json patch = dav_made_on_patch(text_name, copy.text, copy.etag, digest);
  std::optional<QueueItem> earlier = first_failed_before(engine, item, href);
  const json own = earlier ? json{{"base_etag", patch["base_etag"]}, {"base_digest", patch["base_digest"]}} : patch;
  if (earlier && !engine.store.queue_patch_payload(earlier->id, json_dump_safe(patch))) return false;
  if (!engine.store.queue_patch_payload(item.id, json_dump_safe(own))) return false;
  if (!engine.store.queue_forget_sent(item.account_id, kind_prefix(item), href)) return false;
  payload.merge_patch(own);
  return true;
}

std::string dav_removal_of(const std::string& uid) { return "removal of " + uid; }

namespace {

// The items that end with a conflict of item, in queue order: the
// resource's changes of the item's kind given up before it, which the
// local copy the user's version came from held, and along (given up after
// it). Left failed, a retry of one would answer done with its change
// nowhere on the server, and a drop of one would leave the conflict to
// write it.
struct EndingWithConflict {
  std::vector<QueueItem> before;
  std::vector<QueueItem> after;
  std::vector<QueueItem> all() const {
    std::vector<QueueItem> out = before;
    out.insert(out.end(), after.begin(), after.end());
    return out;
  }
};

EndingWithConflict ending_with_conflict(Engine& engine, const QueueItem& item, const std::string& href,
                                        const std::vector<QueueItem>& along) {
  EndingWithConflict ending;
  std::vector<QueueItem> rest = along;
  const std::string prefix = kind_prefix(item);
  bool before = true;
  for (QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    before = before && q.id != item.id;
    auto listed = std::find_if(rest.begin(), rest.end(), [&](const QueueItem& a) { return a.id == q.id; });
    const bool in_along = listed != rest.end();
    if (in_along) rest.erase(listed);
    if (in_along || (before && q.status == "failed" && q.kind.starts_with(prefix)))
      (before ? ending.before : ending.after).push_back(std::move(q));
  }
  ending.after.insert(ending.after.end(), rest.begin(), rest.end());
  return ending;
}

// The changes ending with a conflict kept in its payload (held, as it
// stands before the copy that won takes the place of the version it was
// made on), in queue order after those it had taken over already, for a
// drop of the conflict to bring back as they were: a drop takes back the
// conflict's own change alone. Beside them, the version the conflict's
// change was made on (superseded_<text_name>), which those before it made
// of the resource; those after it are marked so ("after"), made on that
// version with the conflict's change on it.
void keep_taken_over(json& held, const EndingWithConflict& ending, const std::string& text_name) {
  for (const QueueItem& q : ending.before) held["superseded"].push_back(superseded_entry(q));
  for (const QueueItem& q : ending.after) {
    json entry = superseded_entry(q);
    entry["after"] = true;
    held["superseded"].push_back(std::move(entry));
  }
  const std::string made_on = "superseded_" + text_name;
  const std::string base = "base_" + text_name;
  if (held.contains("superseded") && !held.contains(made_on) && held.contains(base)) held[made_on] = held[base];
}

// The edits of the resource of the item's kind queued behind it (a delete
// of the whole resource aside, which says nothing of what it was made on
// but by its version).
std::vector<QueueItem> edits_behind(Engine& engine, const QueueItem& item, const std::string& href) {
  std::vector<QueueItem> behind;
  const std::string prefix = kind_prefix(item);
  bool after = false;
  for (QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) {
      after = true;
      continue;
    }
    if (after && q.kind.starts_with(prefix) && !q.kind.ends_with("_delete") && !q.kind.ends_with("_create") &&
        (q.status == "pending" || q.status == "processing" || q.status == "failed"))
      behind.push_back(std::move(q));
  }
  return behind;
}

}  // namespace

bool dav_keep_conflict(Engine& engine, const QueueItem& item, const json& payload, const std::string& text_name,
                       const DavKeptConflict& kept, const std::function<bool()>& local,
                       const std::function<void()>& tell, const std::vector<QueueItem>& along) {
  const std::string href = js_value(payload, "href", "");
  const EndingWithConflict taken_over = ending_with_conflict(engine, item, href, along);
  const std::vector<QueueItem> ending = taken_over.all();
  const bool stored = write_together(engine.store, [&] {
    if (!local()) return false;
    json held = payload;
    held["user_" + text_name] = kept.user_text;
    held["contested"] = kept.contested;
    keep_taken_over(held, taken_over, text_name);
    if (kept.won) held.merge_patch(dav_made_on_patch(text_name, kept.won->text, kept.won->etag, kept.won_digest));
    if (!engine.store.queue_keep(item.id, "conflict", json_dump_safe(held), kept.reason) ||
        !engine.store.queue_forget_sent(item.account_id, kind_prefix(item), href))
      return false;
    // The copy that won is shown here with the edits made behind the item
    // on top (local kept them): those edits are made on it from now on.
    if (kept.won && kept.won->found) {
      const json made_on = dav_made_on_patch(text_name, kept.won->text, kept.won->etag, kept.won_digest);
      for (const QueueItem& q : edits_behind(engine, item, href)) {
        if (!engine.store.queue_patch_payload(q.id, json_dump_safe(made_on))) return false;
      }
    }
    for (const QueueItem& q : ending) {
      if (!engine.store.queue_remove(q.id)) return false;
    }
    return true;
  });
  if (!stored) return false;
  tell();
  engine.emit("queue_changed", json{{"queue_id", item.id}, {"status", "conflict"}});
  std::vector<std::string> ended;
  for (const QueueItem& q : ending) ended.push_back(q.id);
  announce_superseded(engine, ended, item.id);
  return true;
}

bool dav_owed_beside_conflict(Engine& engine, const QueueItem& item, const std::string& href) {
  const std::vector<QueueItem> ending = ending_with_conflict(engine, item, href, {}).all();
  auto ends = [&](const QueueItem& q) {
    return q.id == item.id ||
           std::any_of(ending.begin(), ending.end(), [&](const QueueItem& e) { return e.id == q.id; });
  };
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.kind.starts_with(kind_prefix(item)) && !ends(q) &&
        (q.status == "pending" || q.status == "processing" || q.status == "failed"))
      return true;
  }
  return false;
}

bool dav_done_with(Engine& engine, const std::vector<QueueItem>& items, const std::function<bool()>& local,
                   const std::function<void()>& tell) {
  const bool stored = write_together(engine.store, [&] {
    if (!local()) return false;
    for (const QueueItem& q : items) {
      if (!engine.store.queue_remove(q.id)) return false;
    }
    return true;
  });
  if (!stored) return false;
  tell();
  for (const QueueItem& q : items) engine.emit("queue_changed", json{{"queue_id", q.id}, {"status", "done"}});
  return true;
}

bool made_on_deletion(const json& payload, const std::string& base_key) {
  return payload.contains(base_key) && js_value(payload, base_key.c_str(), "x").empty();
}

namespace {

// Whether the item is an edit given up whose resource a sync found deleted
// on the server since (it kept server_<text_name> "" beside it). Deletes
// have nothing to keep, and a new resource missing there may never have
// reached it.
bool given_up_on_deleted(const QueueItem& q, const std::string& kind_prefix, const std::string& text_name) {
  if (q.status != "failed" || !q.kind.starts_with(kind_prefix) || q.kind.ends_with("_create") ||
      q.kind.ends_with("_delete"))
    return false;
  json payload = json::parse(q.payload_json, nullptr, false);
  const std::string server_key = "server_" + text_name;
  // A key missing reads "-": no copy was kept.
  return payload.is_object() && js_value(payload, server_key.c_str(), "-").empty() &&
         js_value(payload, "server_etag", "-").empty();
}

}  // namespace

int dav_settle_given_up_on_deleted(
    Engine& engine, const std::string& account_id, const std::string& kind_prefix, const std::string& text_name,
    const std::function<bool(const QueueItem& item, const std::vector<QueueItem>& along)>& settle) {
  int settled = 0;
  std::vector<std::string> hrefs;
  for (const QueueItem& first : engine.store.queue_list("failed")) {
    if (first.account_id != account_id || !given_up_on_deleted(first, kind_prefix, text_name)) continue;
    const std::string href = js_value(json::parse(first.payload_json), "href", "");
    if (std::find(hrefs.begin(), hrefs.end(), href) != hrefs.end()) continue;
    hrefs.push_back(href);
    std::vector<QueueItem> items;
    for (QueueItem& q : engine.store.queue_resource_items(account_id, href)) {
      if (given_up_on_deleted(q, kind_prefix, text_name)) items.push_back(std::move(q));
    }
    // An edit keeps what every given-up change of the resource made of it;
    // the delete of an occurrence alone has nothing to keep.
    auto chosen = std::find_if(items.begin(), items.end(),
                               [](const QueueItem& q) { return !q.kind.ends_with("_delete_instance"); });
    if (chosen == items.end()) chosen = items.begin();
    if (chosen == items.end()) continue;
    std::vector<QueueItem> along;
    for (const QueueItem& q : items) {
      if (q.id != chosen->id) along.push_back(q);
    }
    if (settle(*chosen, along)) settled += 1;
  }
  return settled;
}

void dav_note_written(Engine& engine, const QueueItem& item, const std::string& collection_id,
                      const std::string& href, const std::string& etag) {
  engine.store.dav_reread_note(item.account_id, collection_id, href, etag);
}

void dav_settle_earlier_failed(Engine& engine, const QueueItem& item, const std::string& href) {
  const std::string prefix = kind_prefix(item);
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) break;
    if (q.status == "failed" && q.kind.starts_with(prefix)) engine.dav_item_done(q);
  }
}

void dav_settle_before_delete(Engine& engine, const QueueItem& del, const std::string& href) {
  const std::string prefix = kind_prefix(del);
  std::vector<std::string> ended;
  for (const QueueItem& q : engine.store.queue_resource_items(del.account_id, href)) {
    if (q.id == del.id) break;
    if (q.status == "failed" && q.kind.starts_with(prefix) && engine.store.queue_remove_idle(q.id))
      ended.push_back(q.id);
  }
  announce_superseded(engine, ended, del.id);
}

void dav_item_deleted_here(Engine& engine, const QueueItem& item, const std::string& href) {
  const std::string del = kind_prefix(item) + "delete";
  std::string by;
  const bool ended = write_together(engine.store, [&] {
    by.clear();
    QueueItem ending = item;
    std::optional<QueueItem> delete_item;
    bool after_it = false;
    for (QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
      if (q.id == item.id) {
        after_it = true;
        ending = q;
      } else if (after_it && q.kind == del) {
        delete_item = std::move(q);
        break;
      }
    }
    if (!engine.store.queue_remove(item.id)) return false;
    if (!delete_item) return true;
    // Kept with the delete, for a drop of the delete to bring back.
    by = delete_item->id;
    json held = json::parse(delete_item->payload_json, nullptr, false);
    json superseded = held.is_object() && held.contains("superseded") ? held["superseded"] : json::array();
    superseded.push_back(superseded_entry(ending));
    return engine.store.queue_patch_payload(by, json_dump_safe(json{{"superseded", superseded}}));
  });
  if (!ended) return engine.dav_item_retry_or_fail(item, "queue update failed", "local");
  json told{{"queue_id", item.id}, {"status", "dropped"}};
  if (!by.empty()) told["superseded_by"] = by;
  engine.emit("queue_changed", told);
}

void dav_item_not_written(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                          const DavWriteOutcome& out) {
  if (out.category == "auth") {
    std::string next;
    std::string error = out.error;
    std::string category = out.category;
    // Tried again at once with the credential to be had now, or on the
    // account's settings changed meanwhile (a new server and its password);
    // a refusal of that one counts an attempt as well.
    if (engine.retry_after_refusal(account, dav.secret, next, error, category) != Engine::Retry::stands)
      return engine.dav_item_retry_or_fail(item, error, "network", true);
    if (category == "auth") engine.ask_to_sign_in_again(account.id, error);
    return engine.dav_item_retry_or_fail(item, error, category);
  }
  if (out.refused) return engine.dav_item_fail(item, out.error);
  engine.dav_item_retry_or_fail(item, out.error, out.category);
}

bool dav_create_given_up(Engine& engine, const QueueItem& item, const std::string& href) {
  const std::string create = kind_prefix(item) + "create";
  for (const QueueItem& q : engine.store.queue_resource_items(item.account_id, href)) {
    if (q.id == item.id) break;
    // A text it sent whose answer never came may have landed: the server
    // may have had the resource since, and another client deleted it.
    if (q.status == "failed" && q.kind == create) return sent_list(q.submission).empty();
  }
  return false;
}

bool dav_writeback_on_own_origin(Engine& engine, const QueueItem& item, const CalDav& dav,
                                 const std::string& href, const std::string& what) {
  if (dav.on_own_origin(href)) return true;
  // Sent there without the account's credentials, a write would at best
  // change a copy that is not the account's.
  engine.dav_item_fail(item, what + " write refused: " + href + " is not on the account's server");
  return false;
}

}  // namespace orvane
