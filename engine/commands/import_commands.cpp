// import_eml stores one raw message into a folder as if it had been
// received; bulk_import_begin opens an import session (the session's own
// commands are in bulk_import_session.cpp). Both are local: nothing is
// queued for a server.

#include "commands/account_commands.h"
#include "commands/account_lookup.h"
#include "commands/bulk_import.h"
#include "commands/command.h"
#include "commands/store_writes.h"
#include "message/parse_bridge.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace orvane {

namespace {

// The first UID at or after from that no message of the folder holds, so
// that imports within one second never overwrite one another. The caller
// holds the store's transaction.
int64_t first_free_uid(Store& store, const std::string& account_id, const std::string& folder,
                       int64_t from) {
  Message taken;
  while (store.get_message_by_uid(account_id, folder, from, taken)) ++from;
  return from;
}

// Writes the folder when missing, the message at its UID and its attachment
// rows, all or nothing; the stored message (with has_attachments) in out.
bool store_imported_message(Store& store, Message& m, bool uid_given, Message& out) {
  return write_together(store, [&] {
    Folder folder;
    if (!store.get_folder(m.account_id, m.folder_path, folder)) {
      folder.account_id = m.account_id;
      folder.path = m.folder_path;
      // Made for the import: the server may have no such folder.
      folder.on_server = false;
      if (!store.upsert_folder(folder)) return false;
    }
    if (!uid_given) m.uid = first_free_uid(store, m.account_id, m.folder_path, m.uid);
    std::vector<AttachmentMeta> rows;
    for (const AttachmentMeta& a : m.attachments) {
      rows.push_back(
          AttachmentMeta{a.filename, a.mime_type, a.size, a.content_id, "", false, "", false});
    }
    if (!store.upsert_message(m) ||
        !store.get_message_by_uid(m.account_id, m.folder_path, m.uid, out) ||
        !store.replace_attachments(out.id, rows))
      return false;
    out.has_attachments = store.message_has_attachments(out.id);
    return true;
  });
}

// A message goes only to an account that exists, and is made of some
// text: an empty one would be stored as a blank message.
json import_eml(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const int64_t now = now_epoch();
  const std::string account_id = in.text("account_id");
  const std::string folder = in.has("folder") ? in.folder_path("folder") : "INBOX";
  const bool uid_given = in.has("uid");
  const int64_t uid = in.integer<int64_t>("uid", now);
  const std::string raw = in.required_text("raw");
  // Blank lines alone hold no message either: nothing to store.
  if (trim_ascii_ws(raw).empty()) in.refuse("raw required");
  if (auto refused = in.refusal(call.id, account_id)) return *refused;
  AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
  if (found.refusal) return *found.refusal;

  // A given UID names the import it rewrites, never a row of another
  // origin: an import takes no server copy's place.
  Message holder;
  if (uid_given && engine.store.get_message_by_uid(account_id, folder, uid, holder) &&
      holder.origin != MessageOrigin::import) {
    return Engine::fail(call.id, "local", "uid is held by a message that was not imported", false,
                        account_id);
  }

  Message m;
  // A text that does not parse is stored as an empty message, not refused.
  parse_eml(raw, m);
  m.account_id = account_id;
  m.folder_path = folder;
  m.uid = uid;
  m.origin = MessageOrigin::import;
  if (m.date_iso.empty()) m.date_iso = now_iso();
  m.id = make_row_id("msg");

  Message stored;
  if (!store_imported_message(engine.store, m, uid_given, stored)) {
    return write_failed(call, "cannot store message", account_id);
  }
  return Engine::ok(call.id, message_head_json(stored));
}

// Credentials never travel with an import: the account waits for the user
// to sign in again through the account commands.
json bulk_import_begin(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  for (const char* key : {"password", "access_token", "refresh_token"}) {
    if (in.present(key)) {
      return Engine::fail(call.id, "protocol",
                          "bulk_import_begin must not carry credentials; the account is "
                          "registered as needs_reauth (SPEC-ENGINE-002 v1.2)",
                          false, "");
    }
  }
  std::string account_id = in.text("account_id");
  const bool create = account_id.empty();
  Account made;
  if (create) {
    made = account_from_args(in);
    if (made.email.empty()) in.refuse("email is required");
    if (auto refused = in.refusal(call.id)) return *refused;
    account_id = made.id;
  } else {
    if (auto refused = in.refusal(call.id)) return *refused;
    AccountLookup found = lookup_account(engine, call, NotFoundOwner::requested_id);
    if (found.refusal) return *found.refusal;
  }

  ImportSession session;
  session.id = make_id("imp");
  session.account_id = account_id;
  session.account_created = create;
  // The account, its status and the session are stored together: no
  // account is left behind by a session that could not be opened.
  std::string failed = "cannot create import session", err;
  const bool stored = write_together(engine.store, [&] {
    if (create && !engine.store.add_account(made, err)) {
      failed = "cannot store account: " + err;
      return false;
    }
    return engine.store.set_account_status(account_id, "needs_reauth",
                                           "bulk import: re-authorisation required", "") &&
           engine.store.create_import_session(session);
  });
  if (!stored) return write_failed(call, failed, create ? "" : account_id);
  emit_account_status(engine, account_id, "needs_reauth", "bulk_import_begin");
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"import_session_id", session.id},
                                  {"account_id", account_id},
                                  {"status", "needs_reauth"},
                                  {"account_created", create}});
}

}  // namespace

std::span<const Command> import_commands() {
  static const Command commands[] = {
      {"import_eml", import_eml},
      {"bulk_import_begin", bulk_import_begin},
  };
  return commands;
}

}  // namespace orvane
