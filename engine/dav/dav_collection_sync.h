#pragma once
// One collection of a CalDAV or CardDAV sync brought up to date: a
// sync-collection round from the stored token, which moves the token and
// ctag on only when every change it listed was fetched and stored, and the
// fallback to a read of the whole collection when the server refuses the
// token or has no collection synchronisation at all. What differs between
// calendars and address books (how members are stored and removed, what
// "whole" means, where the collection is kept) comes as functions.

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "dav/dav_members.h"
#include "store/store.h"

namespace orvane {

// One collection's part of a sync: why it failed, whether it changed
// anything locally, and whether its stored token was refused.
struct DavCollectionStep : DavStepFailure {
  bool changed = false;
  bool used_token_fallback = false;
  // The members a sync-collection round named, present or deleted (as the
  // store keeps hrefs).
  std::set<std::string> listed;
};

// The collection as the rounds need it. Each function is false when the
// store refused a change, the failure recorded in the step.
struct DavCollectionSync {
  std::string url;           // the collection, resolved
  bool any_refusal = false;  // as dav_sync_collection takes it
  std::string stored_token;  // empty: none yet, or none kept
  std::string stored_ctag;
  std::string remote_ctag;  // the ctag discovery found
  // Fetches the listed members the store does not hold in the listed
  // version; gone collects those deleted on the server since the listing.
  std::function<bool(const std::vector<DavMember>& listed, std::vector<std::string>& gone)> fetch_changed;
  // Settles the local copies of members the server no longer has.
  std::function<bool(const std::vector<std::string>& gone)> remove_gone;
  // Reads the whole collection instead (for calendars, the whole window)
  // and stores what changed.
  std::function<bool()> read_whole;
  // Stores the collection with token (the stored one kept when empty) and
  // ctag.
  std::function<bool(const std::string& token, const std::string& ctag)> save;
};

// The sync-collection REPORT body for a token; false when the escaped token
// would make it longer than servers are asked to accept (8,191 bytes).
bool dav_sync_collection_body(const std::string& token, std::string& body);

// Brings the collection up to date: from its stored token, falling back to
// a read of the whole collection when the server refuses the token (once:
// a server that fails the fresh round after it is failing, not refusing a
// token) or answers no sync-collection at all. False with the step's
// failure set when the collection could not be brought up to date.
bool dav_sync_from_token(const CalDav& dav, const DavCollectionSync& c, DavCollectionStep& step);

// Brings the collection (collection_id in the store) up to date
// (dav_sync_from_token), then reads again the members noted for it
// (Store::dav_rereads) that the sync did not settle: each whose server copy
// the engine lost track of, and each it wrote that no listing named (a
// server may leave out of its listing a member made and deleted since the
// token). Each is fetched as one that changed, and one the server no
// longer has is settled as gone; the notes read go once that is done.
// False as dav_sync_from_token is.
bool dav_sync_with_rereads(Store& store, const std::string& collection_id, const CalDav& dav,
                           const DavCollectionSync& c, DavCollectionStep& step);

// Whether a collection whose sync failed (step) was removed on the server
// since the listing named it: a REPORT to it answered 404, and a PROPFIND
// of the collection itself answers 404 or 410 too (or a multistatus whose
// one response says 404). The caller then takes
// it as gone, as at a listing without it; a 404 the collection's own
// PROPFIND does not confirm stays a failure.
bool dav_removed_since_listed(const CalDav& dav, const std::string& url, const DavStepFailure& step);

}  // namespace orvane
