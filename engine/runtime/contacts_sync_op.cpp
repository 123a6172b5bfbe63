// A contacts sync as an operation of the account's DAV slot: the CardDAV
// synchronisation, told to clients as progress and contacts_changed events
// and closed with a last-sync record.

#include "dav/carddav_sync.h"
#include "dav/contact_json.h"
#include "runtime/engine.h"

namespace orvane {

namespace {

const DavSyncKind kContactsSync{"contacts_sync_progress", "contacts_changed", "book_id", "books"};

// Reads the first count object of do_contacts_sync, where the books are under "book_count". Absent
// keys count as 0, as with the empty object returned when there is no secret.
json contacts_counts(const json& result) {
  return json{{"books", js_value<long long>(result, "book_count", 0)},
              {"contacts_fetched", js_value<long long>(result, "fetched", 0)},
              {"contacts_deleted", js_value<long long>(result, "deleted", 0)},
              {"conflicts", js_value<long long>(result, "conflicts", 0)}};
}

}  // namespace

Engine::AcceptResult Engine::accept_contacts_op(const Account& account, const json& options,
                                                const std::string& trigger) {
  return accept_dav_op(account, "contacts_sync", options, trigger,
                       [this](std::shared_ptr<SyncOp> op) { run_contacts_op(std::move(op)); });
}

void Engine::run_contacts_op(std::shared_ptr<SyncOp> op) {
  // Unlike the calendar run, the callback takes nothing from op: the options have no effect on
  // what is synchronised and are kept only for the new run below.
  const bool superseded = run_dav_op(
      op, "contacts sync cancelled",
      [this](const Account& account, ErrorInfo& error, const std::function<bool()>& cancel) {
        return do_contacts_sync(account, error, cancel);
      },
      contacts_counts);
  // The account is read again rather than reused, so the new run starts from what is stored now.
  // If the account is gone, the superseded run is simply not repeated.
  Account account;
  if (superseded && store.get_account(op->account_id, account))
    accept_contacts_op(account, op->options, op->trigger);
}

json Engine::do_contacts_sync(const Account& given, ErrorInfo& error,
                              const std::function<bool()>& cancel) {
  Account account = given;
  std::string secret;
  // Without a secret the run ends before the "started" event, with error as the only account of
  // why.
  if (!dav_sync_secret(account, secret, error)) return json::object();
  emit("contacts_sync_progress", json{{"account_id", account.id}, {"phase", "started"}});

  CardSyncOutcome out = carddav_sync_account(store, account, secret, cancel);
  std::string next;
  // A cancelled run or a failure of another category is not retried. The retry uses the secret
  // placed in next, and a second refusal is reported as it is.
  if (!out.ok && !out.cancelled && out.category == "auth") {
    switch (retry_after_refusal(account, secret, next, out.error, out.category)) {
      case Retry::again:
        out = carddav_sync_account(store, account, next, cancel);
        break;
      case Retry::superseded:
        // Returns before the given-up changes are settled and without the normal closing;
        // run_contacts_op then queues the sync anew.
        return end_superseded_dav_sync(account, kContactsSync, error);
      case Retry::stands:
        break;
    }
  }
  // Has to come before the end record is built, since that copies the number: 2 conflicts from the
  // synchronisation and 1 settled here are reported as 3 in both count objects.
  out.conflicts += settle_given_up_card_changes(account);
  DavSyncEnd end{out.ok,
                 out.cancelled,
                 out.error,
                 out.category,
                 out.changed_book_ids,
                 json{{"book_count", out.book_count},
                      {"fetched", out.fetched},
                      {"deleted", out.deleted},
                      {"conflicts", out.conflicts}},
                 json{{"books", out.book_count},
                      {"fetched", out.fetched},
                      {"deleted", out.deleted},
                      {"conflicts", out.conflicts}},
                 json{{"no_carddav", out.no_carddav}, {"used_token_fallback", out.used_token_fallback}}};
  // The list is read from the store when the callback is called, so it shows the address books as
  // the synchronisation left them. The callback holds account by reference and must not outlive
  // this call.
  return end_dav_sync(account, kContactsSync, end, [&] {
    json books = json::array();
    for (const AddressBook& b : store.list_address_books(account.id)) books.push_back(address_book_json(b));
    return books;
  }, error);
}

}  // namespace orvane
