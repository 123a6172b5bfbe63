#pragma once
// What the calendar and contact write-backs do alike: before their first
// request, the claimed queue item read again as stored now, its place
// behind earlier writes of its resource, the account's client, and the
// refusal of a resource on another server; around a write, what was sent
// to the resource. What each then writes, and how it settles a conflict,
// is its own.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "dav/dav_guarded_write.h"
#include "runtime/engine.h"

namespace orvane {

// The claimed item with its payload as stored now (a write of the same
// resource finished since the claim may have given it a newer base) into
// item, that payload as an object ({} when it is none) into payload, and
// the account's client. No client when an earlier item of the resource
// still waits (it was claimed with the item and failed, or is worked
// elsewhere): the item is given back as it was, to go after it. Nor when
// the account has no credential: the item is then retried or failed.
std::optional<CalDav> dav_writeback_begin(Engine& engine, const QueueItem& claimed, const Account& account,
                                          QueueItem& item, json& payload);

// The claimed item's write of the resource at href, made on the version
// base_etag names: it knows the texts the account's queue items of the
// resource (this one among them) have written to it whose outcome is
// unknown, since the server may hold one whose answer was lost, and keeps
// every text it sends in the item before it goes, so that a write whose
// answer never comes, or a kill of the engine meanwhile, leaves it known;
// a text the server refused is forgotten. What it writes, and how it tells
// the version without a tag, are the caller's to set.
DavWrite dav_item_write(Engine& engine, const QueueItem& item, const std::string& href,
                        const std::string& base_etag);

// The versions the server's copy of a resource may have been made on.
struct DavMadeOn {
  // The one the resource's unwritten changes were made on, the version the
  // server was last known to hold ("" where that was its deletion of the
  // resource); none where the changes do not say (a new resource was made
  // on nothing; an item queued before changes kept theirs says nothing).
  std::optional<std::string> known;
  // The texts sent to the resource since whose outcome is unknown, where
  // the version is known or the change makes the resource.
  std::vector<std::string> sent;
  // Whether there is any: else any copy but the version the change was
  // made on is a conflict.
  bool any() const { return known.has_value() || !sent.empty(); }
};

// The versions the server's copy of the item's resource may have been
// made on: known as the first unwritten change keeps it (dav_base_payload,
// base_<text_name>), sent the item's write's sent_before.
DavMadeOn dav_made_on(Engine& engine, const QueueItem& item, const json& payload, const DavWrite& write,
                      const std::string& text_name);

// Lets a delete made on the versions made_on remove a copy of another
// version (write.merge_onto) where the other side changed nothing the
// engine reads: changed_there names what it changed, given the copy; none
// and the copy is removed on its tag, else the delete is a conflict and
// contested keeps what it named. Where no version made on is known, any
// other version stays a conflict.
void dav_delete_where_unchanged(DavWrite& write, const DavMadeOn& made_on,
                                std::function<std::vector<std::string>(const std::string& copy)> changed_there,
                                std::vector<std::string>& contested);

// The payload that holds the version the resource's unwritten local
// changes were made on: that of the first item of the resource (of the
// item's kind prefix, "cal_" or "card_") still failed, whose change the
// local copy holds though the server does not have it, or else the item's
// own.
json dav_base_payload(Engine& engine, const QueueItem& item, const json& payload, const std::string& href);

// What makes a change's payload name the server's copy (its text and tag)
// as the version the change is made on, as a JSON merge patch:
// base_<text_name> ("ics", "vcard") and base_etag; base_digest (digest,
// which tells that version where the server gives no strong tag) only
// where the tag is no strong one; and a copy kept beside the change
// before (server_<text_name>, server_etag), older, goes.
json dav_made_on_patch(const std::string& text_name, const std::string& text, const std::string& etag,
                       const std::string& digest);

// The item's change merged into the server's copy, about to be written
// there: the payload that holds the version the resource's unwritten
// changes were made on (dav_base_payload's) now names that copy
// (dav_made_on_patch), and the item's own its tag, in the store and in
// payload, the item's as read; the texts sent before it was read are
// forgotten. False when the store refused it.
bool dav_rebase_change(Engine& engine, const QueueItem& item, json& payload, const std::string& href,
                       const std::string& text_name, const DavResourceRead& copy, const std::string& digest);

// A change the server's copy won: what the user's change was, and what
// won.
struct DavKeptConflict {
  // The resource as the change would have written it ("" for a delete),
  // what the other side alone changed taken in.
  std::string user_text;
  // What both sides changed.
  std::vector<std::string> contested;
  // The copy that won (found false: the server has none, it deleted the
  // resource); none where the server holds another resource under the
  // name, which is no version of this one.
  std::optional<DavResourceRead> won;
  // What tells the copy that won where its tag is no strong one.
  std::string won_digest;
  std::string reason;
};

// What a conflict between a change and the removal of its resource (the
// user's delete meeting another client's change, or the user's change
// meeting another client's delete) names as contested: "removal of " and
// the resource's UID.
std::string dav_removal_of(const std::string& uid);

// Keeps the item for the user, status "conflict", until queue_retry takes
// the user's version back or queue_drop lets it go, in one transaction
// with local, the local step the conflict makes (the copy that won shown
// here, or the resource removed): a kill never leaves one without the
// other. The item holds its payload as local left it, with
// user_<text_name> and contested, made on the copy that won
// (dav_made_on_patch), and forgets what the resource's items sent before;
// the edits of the resource queued behind it, which local keeps on top of
// the copy that won, are made on that copy from then on; along, and the
// resource's changes of the item's kind given up before it
// (the user's version holds them), end with it (queue_changed "dropped",
// superseded_by the item), each kept in its payload (superseded_entry)
// for a drop of the conflict to bring back. Once stored, tell tells
// clients what the conflict overwrote, then queue_changed follows for the
// item and for those. False, with nothing changed or told, when local or the store
// refused it.
bool dav_keep_conflict(Engine& engine, const QueueItem& item, const json& payload, const std::string& text_name,
                       const DavKeptConflict& kept, const std::function<bool()>& local,
                       const std::function<void()>& tell, const std::vector<QueueItem>& along = {});

// Whether changes of the item's resource, of its kind, still owe it to the
// server once a conflict of the item is kept (dav_keep_conflict): not the
// item, nor the changes given up before it, which end with the conflict.
// The copy the conflict shows here holds no change of its own otherwise,
// and each sync brings it up to date.
bool dav_owed_beside_conflict(Engine& engine, const QueueItem& item, const std::string& href);

// Ends items as done in one transaction with local, the local step that
// settles them; once stored, tell tells clients, then queue_changed
// follows for each item. False, with nothing changed or told, when local
// or the store refused it.
bool dav_done_with(Engine& engine, const std::vector<QueueItem>& items, const std::function<bool()>& local,
                   const std::function<void()>& tell);

// Whether a change was made on the server's deletion of its resource:
// its base_key ("base_ics", "base_vcard") names no text (a conflict with
// that deletion the user took back). Such a change is written anew where
// the server has no copy; any other one finds its resource deleted there.
bool made_on_deletion(const json& payload, const std::string& base_key);

// Ends the account's given-up (failed) edits of resources of kind_prefix
// ("cal_", "card_") that a sync found deleted on the server since (it kept
// server_<text_name> "" beside them) as a write that met the deletion
// ends: settle, given one item of each such resource (its first edit, or
// else its first delete of an occurrence) and the resource's other
// given-up changes, which the local copy held too, settles the one the
// twin's way with the others along, in one transaction, and
// answers false where nothing was settled (the items then stay failed,
// for their retry or the next sync). Deletes have nothing to keep, and a
// new resource missing there may never have reached it: neither is among
// them. Returns how many were settled.
int dav_settle_given_up_on_deleted(
    Engine& engine, const std::string& account_id, const std::string& kind_prefix, const std::string& text_name,
    const std::function<bool(const QueueItem& item, const std::vector<QueueItem>& along)>& settle);

// After the item's write of the resource at href of the collection took
// effect, the version written named by etag (empty when unknown): the next
// sync of the collection confirms what the server holds there, reading it
// again unless its listing names it. A server may leave out of its listing
// a member made since the token it was asked from and deleted since by
// another client, which would otherwise stay here for good.
void dav_note_written(Engine& engine, const QueueItem& item, const std::string& collection_id,
                      const std::string& href, const std::string& etag);

// After the item's write of the resource succeeded: the resource's earlier
// failed items of its kind are written with it (their changes were in the
// local copy it wrote), and leave the queue as done.
void dav_settle_earlier_failed(Engine& engine, const QueueItem& item, const std::string& href);

// After the item del, a delete of the resource at href, was carried out:
// the resource's earlier changes of its kind given up (failed) end with it,
// as the delete took their event or contact (queue_changed "dropped",
// superseded_by del). Left failed, a retry of one would answer done with
// nothing written.
void dav_settle_before_delete(Engine& engine, const QueueItem& del, const std::string& href);

// Ends an item whose event or contact was deleted here since its change
// was made: nothing of it is left to write, and the user's delete queued
// after it settles the server's copy (queue_changed "dropped",
// superseded_by that delete's item where one is queued), which keeps the
// item (superseded_entry) in the same transaction, for a drop of the
// delete to bring back. Not done: the server never answered a write that
// carried it. Where the store refuses that, the item is retried later.
void dav_item_deleted_here(Engine& engine, const QueueItem& item, const std::string& href);

// Settles an item whose write the server did not carry out (out neither
// ok nor a conflict), as a sync takes the same answers: a credential
// refused (401, category "auth") gets one more try where another one is
// to be had (a refreshed token, a password changed meanwhile, new settings
// of the account); else the
// account needs the user to sign in again (needs_reauth, with its events)
// and the item waits for that. A write the server refused as such (403)
// fails at once, as it would be refused again; anything else is retried
// later (Engine::dav_item_retry_or_fail). dav is the client that wrote.
void dav_item_not_written(Engine& engine, const QueueItem& item, const Account& account, const CalDav& dav,
                          const DavWriteOutcome& out);

// Whether a create of the resource made before the item was given up (it
// failed and waits for the user) with no text sent whose answer was lost:
// the server never held the resource, so the item's write of it meets no
// deletion of another client's and goes as the resource's first version,
// written anew. A create that may have landed is no proof of that: its
// resource missing there may be another client's deletion.
bool dav_create_given_up(Engine& engine, const QueueItem& item, const std::string& href);

// Whether href is on the account's server; otherwise the item fails with
// "<what> write refused: <href> is not on the account's server".
bool dav_writeback_on_own_origin(Engine& engine, const QueueItem& item, const CalDav& dav,
                                 const std::string& href, const std::string& what);

}  // namespace orvane
