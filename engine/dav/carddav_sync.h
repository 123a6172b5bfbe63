#pragma once
// Bringing an account's address books and contacts in the store up to date
// with its CardDAV server, server to store only. Books are rediscovered on
// every run; each is synchronised from its stored sync token, with a full
// reload when the token is refused or collection synchronisation fails on
// a first run. Either lists the cards with their tags only; the changed
// ones are fetched by multiget (dav_members.h). A contact with a local
// edit not yet written back (dirty) is never overwritten or deleted here: a
// card changed there shows with the edit on top, a deletion there leaves it
// to the write-back, and the server's text is kept beside the queued
// edits; an edit no queued change says it was made on (an earlier
// release's) is marked as a conflict instead, the server's text beside it.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dav/dav_client.h"
#include "store/records/account.h"
#include "store/records/contact.h"
#include "store/store.h"

namespace orvane {

struct CardSyncOutcome {
  bool ok = false;          // completed; also with no_carddav
  bool no_carddav = false;  // no DAV base URL, or the server offers no address book
  std::string error;        // when not ok and not cancelled: each failed book's text, joined by "; "
  std::string category = "network";  // the first failure's: "network", "auth" or "server" when the
                                     // server refused (see dav_refusal), "local" for the store
  int32_t book_count = 0;  // books processed, a failing one included
  int32_t fetched = 0;     // contacts written from server cards
  int32_t deleted = 0;     // local contacts removed because the server dropped them
  int32_t conflicts = 0;   // local edits marked as conflicting
  bool used_token_fallback = false;
  bool cancelled = false;
  std::vector<std::string> changed_book_ids;  // in processing order
};

// One contacts sync of the account; secret is its password or OAuth2
// access token. cancel, when set, is asked before each book. A book that
// fails keeps its token and ctag and does not stop the others; the run
// then fails with its text.
CardSyncOutcome carddav_sync_account(Store& store, const Account& account,
                                     const std::string& secret,
                                     const std::function<bool()>& cancel);

// Stores the first card of a server resource under href, unless the local
// contact there is dirty: then a changed server version shows with the
// queued edits on top (each field either side changed since the card they
// are shown on, the server's the last sync read or else the one the first
// of them was made on, taking that side's value, the edit's where both
// did), or, where no queued edit says what it was made on, only marks the
// contact as a conflict; nor where the contact was deleted here and the
// delete still waits in the queue. The card is kept beside the queued
// changes of the card. False when the store refused the write.
bool apply_resource_to_store(Store& store, const AddressBook& book, const std::string& href,
                             const std::string& etag, const std::string& vcard,
                             int32_t& fetched, int32_t& conflicts);

}  // namespace orvane
