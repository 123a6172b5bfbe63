#include "dav/dav_collection_sync.h"

#include "dav/dav_xml.h"

namespace orvane {

namespace {

const char kXmlDecl[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
const char kSyncHead[] = "<sync-collection xmlns=\"DAV:\"><sync-token>";
// Listings ask for each member's tag and length only: the data of the
// members that changed comes by multiget, in requests small enough for
// any answer.
const char kSyncTail[] =
    "</sync-token><sync-level>1</sync-level><prop><getetag/><getcontentlength/></prop></sync-collection>";
// Bodies beyond this size are refused by some servers.
const size_t kMaxSyncBody = 8191;
const char kCollectionProbe[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/></prop></propfind>";

// One sync-collection round from token (empty: from the start). Only a
// round whose every change was fetched and stored moves the collection's
// token and ctag on; removals wait for the same.
DavRound sync_round(const CalDav& dav, const DavCollectionSync& c, const std::string& token,
                    DavCollectionStep& step) {
  std::string body;
  if (!dav_sync_collection_body(token, body)) {
    // A token too long to send is as good as one the server refused.
    step.fail("sync token too long to send");
    return DavRound::token_refused;
  }
  DavListing listing;
  DavRound round = dav_sync_collection(dav, c.url, body, token, c.any_refusal, listing, step);
  if (round != DavRound::done) return round;
  for (const DavMember& m : listing.present) step.listed.insert(m.href);
  step.listed.insert(listing.deleted.begin(), listing.deleted.end());
  std::vector<std::string> gone = listing.deleted;
  if (!c.fetch_changed(listing.present, gone) || !c.remove_gone(gone)) return DavRound::failed;
  return c.save(listing.sync_token, c.remote_ctag) ? DavRound::done : DavRound::failed;
}

}  // namespace

bool dav_sync_collection_body(const std::string& token, std::string& body) {
  std::string escaped = xml_escape(token);
  size_t size = sizeof(kXmlDecl) - 1 + sizeof(kSyncHead) - 1 + escaped.size() + sizeof(kSyncTail) - 1;
  if (size > kMaxSyncBody) return false;
  body = std::string(kXmlDecl) + kSyncHead + escaped + kSyncTail;
  return true;
}

bool dav_sync_from_token(const CalDav& dav, const DavCollectionSync& c, DavCollectionStep& step) {
  if (!c.stored_token.empty()) {
    DavRound round = sync_round(dav, c, c.stored_token, step);
    if (round != DavRound::token_refused) return round == DavRound::done;
    step.used_token_fallback = true;
    step.changed = true;
    if ((c.remote_ctag.empty() || c.remote_ctag != c.stored_ctag) && !c.read_whole()) return false;
    // A fresh token for the next run. The fallback is taken once: a
    // server that fails this too is failing, not refusing a token.
    return sync_round(dav, c, "", step) == DavRound::done;
  }
  DavRound round = sync_round(dav, c, "", step);
  if (round == DavRound::done || round == DavRound::failed) return round == DavRound::done;
  // A server without collection synchronisation: the whole collection.
  step.changed = true;
  return c.read_whole() && c.save("", c.remote_ctag);
}

bool dav_sync_with_rereads(Store& store, const std::string& collection_id, const CalDav& dav,
                           const DavCollectionSync& c, DavCollectionStep& step) {
  const std::vector<DavReread> rereads = store.dav_rereads(collection_id);
  if (!dav_sync_from_token(dav, c, step)) return false;
  std::vector<DavMember> again;
  for (const DavReread& r : rereads) {
    if (r.etag.empty() || step.listed.count(r.href) == 0) again.push_back({r.href, "", -1});
  }
  std::vector<std::string> gone;
  if (!again.empty() && !(c.fetch_changed(again, gone) && c.remove_gone(gone))) return false;
  store.dav_rereads_done(rereads);
  return true;
}

bool dav_removed_since_listed(const CalDav& dav, const std::string& url, const DavStepFailure& step) {
  if (!step.collection_not_found) return false;
  DavResponse r = dav.request("PROPFIND", url, kCollectionProbe, "application/xml", {{"Depth", "0"}});
  if (!r.ok) return false;
  if (r.status == 404 || r.status == 410) return true;
  // Some servers (Xandikos) answer a multistatus whose one response gives
  // the collection's 404.
  if (r.status != 207 || !multistatus_complete(r.body)) return false;
  std::vector<std::string> blocks = response_blocks(r.body);
  return blocks.size() == 1 && response_status(blocks.front()).find("404") != std::string::npos;
}

}  // namespace orvane
