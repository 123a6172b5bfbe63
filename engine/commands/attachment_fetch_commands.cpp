// fetch_attachment and refetch_message: back to the IMAP server, inside
// the request, for a message already stored: to make an attachment's bytes
// a local file again, or to repair the stored bodies, date and attachment
// names from a fresh copy.

#include "commands/arg_reader.h"
#include "commands/command.h"
#include "commands/queued_op.h"
#include "commands/store_writes.h"
#include "message/attachment_files.h"
#include "message/parse_bridge.h"
#include "transport/imap_ops.h"

namespace orvane {

namespace {

json attachment_result(const AttachmentRow& row) {
  return json{{"attachment_id", row.id},
              {"message_id", row.message_id},
              {"filename", row.filename},
              {"mime_type", row.mime_type},
              {"size_bytes", row.size_bytes},
              {"local_path", row.local_path},
              {"oversize", row.oversize},
              {"content_id", row.content_id},
              {"state", attachment_state(row.oversize, row.local_path)}};
}

// The stored message's raw text from the server, or the refusal to answer
// with (what_failed names the failure in its message).
struct RawFetch {
  std::string raw;
  std::string server_date;
  std::optional<json> refusal;
};

RawFetch fetch_raw(Engine& engine, const CommandCall& call, const Message& m,
                   const std::string& what_failed, bool want_date) {
  RawFetch out;
  Account account;
  if (!engine.store.get_account(m.account_id, account)) {
    out.refusal = Engine::fail(call.id, "local", "account not found", false, "");
    return out;
  }
  std::string secret, err, category;
  if (!engine.get_secret(account, secret, err, category)) {
    // Only "auth" asks the user to sign in again; a vault that cannot be
    // read or a token endpoint out of reach is no fault of the password.
    out.refusal = Engine::fail(call.id, category.empty() ? "auth" : category, err, true, account.id);
    return out;
  }
  // The UID was given under the folder's UIDVALIDITY as last synchronised.
  Message asked = m;
  Folder folder;
  if (engine.store.get_folder(m.account_id, m.folder_path, folder)) asked.uidvalidity = folder.uidvalidity;
  if (!imap_fetch_message_raw(account, asked, secret, account.auth_type == "oauth2", err, out.raw,
                              want_date ? &out.server_date : nullptr)) {
    out.refusal = Engine::fail(call.id, "network", what_failed + err, true, account.id);
  }
  return out;
}

json not_landed(const CommandCall& call) {
  return Engine::fail(call.id, "local", "attachment could not be landed from the fetched message",
                      false, "");
}

// The message's stored attachment rows, in their order.
std::vector<AttachmentRow> attachment_rows(Store& store, const std::string& message_id) {
  std::vector<AttachmentRow> rows;
  for (const json& a : store.attachments_of(message_id)) {
    AttachmentRow row;
    row.id = js_value(a, "id", "");
    row.message_id = message_id;
    row.filename = js_value(a, "filename", "");
    row.content_id = js_value(a, "content_id", "");
    rows.push_back(std::move(row));
  }
  return rows;
}

json fetch_attachment(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string message_id = in.required_text("message_id");
  const std::string attachment_id = in.required_text("attachment_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  Store& store = engine.store;
  Message m;
  if (!store.get_message(message_id, m)) {
    return Engine::fail(call.id, "local", "message not found", false, "");
  }
  AttachmentRow row;
  if (!store.get_attachment_row(attachment_id, row) ||
      row.message_id != m.id) {
    return Engine::fail(call.id, "local", "attachment not found", false, "");
  }
  if (row.oversize || landed_file_present(row, m.account_id)) {
    return Engine::ok(call.id, attachment_result(row));
  }
  // Only a server copy's UID names it on the server; an import's names
  // another message, or none.
  if (m.origin != MessageOrigin::server) {
    return Engine::fail(call.id, "local",
                        "attachment bytes are not local and the message has no server copy to "
                        "fetch from",
                        false, "");
  }
  RawFetch fetched = fetch_raw(engine, call, m, "attachment fetch failed: ", false);
  if (fetched.refusal) return *fetched.refusal;

  // Every attachment of the message lands again, each paired by position
  // with its stored row; only lists that line up are paired, or a row
  // could be pointed at another attachment's file.
  Message parsed;
  parse_eml(fetched.raw, parsed);
  const std::vector<AttachmentRow> rows = attachment_rows(store, m.id);
  if (rows.size() != parsed.attachments.size()) return not_landed(call);
  land_attachments(m.account_id, m.id, parsed.attachments);
  bool requested_landed = false;
  const bool stored = write_together(store, [&] {
    for (size_t i = 0; i < rows.size(); ++i) {
      const AttachmentMeta& a = parsed.attachments[i];
      const bool landed = a.oversize || !a.local_path.empty();
      // One that could not be written again keeps its stored path: the file
      // there may still be good.
      if (landed && !store.set_attachment_local_path(rows[i].id, a.local_path, a.oversize))
        return false;
      if (!a.content_id.empty() && a.content_id != rows[i].content_id &&
          !store.update_attachment_content_id(rows[i].id, a.content_id))
        return false;
      if (rows[i].id == row.id) requested_landed = landed;
    }
    return true;
  });
  if (!stored) return write_failed(call, "store update failed");
  if (!requested_landed) return not_landed(call);
  store.get_attachment_row(row.id, row);
  return Engine::ok(call.id, attachment_result(row));
}

json refetch_message(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string message_id = in.required_text("message_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  Store& store = engine.store;
  Message m;
  if (!store.get_message(message_id, m)) {
    return Engine::fail(call.id, "local", "message not found", false, "");
  }
  if (m.origin != MessageOrigin::server) {
    return Engine::fail(call.id, "local", "message has no server copy to refetch from", false, "");
  }
  RawFetch fetched = fetch_raw(engine, call, m, "refetch failed: ", true);
  if (fetched.refusal) return *fetched.refusal;

  Message repaired;
  if (!build_repaired_message(m, fetched.raw, repaired)) {
    return Engine::fail(call.id, "local",
                        "fetched copy carried no body; stored message left untouched", false, "");
  }
  if (repaired.date_iso.empty() && !fetched.server_date.empty()) {
    repaired.date_iso = fetched.server_date;
  }
  // Names and content ids are repaired with the message, and only when the
  // lists line up; the files stay as they are.
  int names_fixed = 0, cids_fixed = 0;
  const std::vector<AttachmentRow> rows = attachment_rows(store, m.id);
  const bool aligned = rows.size() == repaired.attachments.size();
  const bool repaired_stored = write_together(store, [&] {
    if (!store.upsert_message(repaired)) return false;
    for (size_t i = 0; aligned && i < rows.size(); ++i) {
      const AttachmentMeta& a = repaired.attachments[i];
      if (!a.filename.empty() && a.filename != rows[i].filename &&
          store.update_attachment_filename(rows[i].id, a.filename)) {
        ++names_fixed;
      }
      if (!a.content_id.empty() && a.content_id != rows[i].content_id &&
          store.update_attachment_content_id(rows[i].id, a.content_id)) {
        ++cids_fixed;
      }
    }
    return true;
  });
  if (!repaired_stored) return write_failed(call, "store update failed");

  Message stored = m;
  store.get_message(m.id, stored);
  folder_changed(engine, stored.account_id, stored.folder_path);
  return Engine::ok(call.id, json{{"message_id", stored.id},
                                  {"body_text_bytes", stored.body_text.size()},
                                  {"body_html_bytes", stored.body_html.size()},
                                  {"attachment_names_fixed", names_fixed},
                                  {"attachment_cids_fixed", cids_fixed},
                                  {"attachments_aligned", aligned}});
}

}  // namespace

std::span<const Command> attachment_fetch_commands() {
  static const Command commands[] = {
      {"fetch_attachment", fetch_attachment},
      {"refetch_message", refetch_message},
  };
  return commands;
}

}  // namespace orvane
