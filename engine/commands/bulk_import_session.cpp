// The session route of the "bulk_import_" commands, and the session's
// folders, drafts, finish and abort. The message batches are in
// bulk_import_messages.cpp.

#include <filesystem>
#include <map>
#include <system_error>

#include "commands/account_commands.h"
#include "commands/arg_reader.h"
#include "commands/bulk_import.h"
#include "commands/store_writes.h"
#include "store/attachment_paths.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

json import_refusal(const CommandCall& call, const ImportSession& session,
                    const std::string& message) {
  return Engine::fail(call.id, "protocol", message, false, session.account_id);
}

json import_write_failed(const CommandCall& call, const ImportSession& session,
                         const std::string& message) {
  return write_failed(call, message.empty() ? "cannot store import session" : message,
                      session.account_id);
}

namespace {

using SessionHandler = json (*)(Engine&, const CommandCall&, ImportSession&);

json bulk_import_folders(Engine& engine, const CommandCall& call, ImportSession& session) {
  ArgReader in(call.args);
  const json& folders = in.array("folders");
  if (!in.ok()) return import_refusal(call, session, in.error());
  Store& store = engine.store;
  ImportSession updated = session;
  int64_t registered = 0;
  std::string mistake, failed;
  // The entries before a mistaken one are stored with the session's
  // counters, or, when a write fails, nothing is.
  const bool stored = write_together(store, [&] {
    for (const json& given : folders) {
      // A folder is its path, or an object with its path and settings.
      const json entry = given.is_string() ? json{{"path", given}} : given;
      if (js_value(entry, "path", "").empty()) {
        mistake = "folder entry without path";
        break;
      }
      ArgReader f(entry, "folder entry");
      const std::string path = f.optional_folder_path("path");
      f.text("special_use");
      f.integer<int64_t>("uidvalidity", 0);
      if (!f.ok()) {
        mistake = f.error();
        break;
      }
      Folder existing;
      const bool existed = store.get_folder(updated.account_id, path, existing);
      Folder folder;
      folder.account_id = updated.account_id;
      folder.path = path;
      folder.special_use = f.text("special_use", existing.special_use);
      folder.uidvalidity = f.integer<int64_t>("uidvalidity", existing.uidvalidity);
      // A folder made for the import is one the server may not have.
      folder.on_server = existed && existing.on_server;
      failed = "cannot store folder: " + path;
      if (!store.upsert_folder(folder)) return false;
      if (!store.has_import_item(updated.id, "folder_declared", path)) {
        if (!store.add_import_item(updated.id, "folder_declared", path)) return false;
        ++updated.folders_declared;
      }
      if (!existed && !store.add_import_item(updated.id, "folder_created", path)) return false;
      failed.clear();
      ++registered;
    }
    return store.update_import_session(updated);
  });
  if (!stored) return import_write_failed(call, session, failed);
  session = updated;
  if (!mistake.empty()) return import_refusal(call, session, mistake);
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"account_id", session.account_id},
                                  {"folders_registered", registered},
                                  {"registered", registered},
                                  {"folders_total", session.folders_declared}});
}

// The draft an entry gives, its id left to the caller.
Draft draft_from_entry(ArgReader& entry, const std::string& account_id) {
  auto list = [&entry](const char* key) { return string_list_json(entry.texts(key)); };
  Draft d;
  d.account_id = account_id;
  d.subject = entry.text("subject");
  d.body_html = entry.text("body_html");
  d.body_text = entry.text("body_text");
  d.to_json = list("to");
  d.cc_json = list("cc");
  d.bcc_json = list("bcc");
  d.attachment_ids_json = list("attachment_ids");
  d.updated_at = entry.integer<int64_t>("updated_at", now_epoch());
  return d;
}

json bulk_import_drafts(Engine& engine, const CommandCall& call, ImportSession& session) {
  ArgReader in(call.args);
  const json& drafts = in.array("drafts");
  if (!in.ok()) return import_refusal(call, session, in.error());
  Store& store = engine.store;
  ImportSession updated = session;
  int64_t imported = 0;
  std::string mistake, failed;
  const bool stored = write_together(store, [&] {
    for (const json& given : drafts) {
      ArgReader entry(given, "draft entry");
      std::string id = entry.text("draft_id", entry.text("id"));
      Draft d = draft_from_entry(entry, updated.account_id);
      if (!entry.ok()) {
        mistake = entry.error();
        break;
      }
      Draft existing;
      const bool existed = !id.empty() && store.get_draft(id, existing);
      if (id.empty()) id = make_id("dft");
      d.id = id;
      failed = "cannot store imported draft";
      if (!store.save_draft(d)) return false;
      // A draft that was there before the import is not the session's to
      // take back.
      if (!existed && !store.add_import_item(updated.id, "draft", id)) return false;
      failed.clear();
      ++imported;
      ++updated.drafts_imported;
    }
    return store.update_import_session(updated);
  });
  if (!stored) return import_write_failed(call, session, failed);
  session = updated;
  if (!mistake.empty()) return import_refusal(call, session, mistake);
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"account_id", session.account_id},
                                  {"drafts_imported", imported},
                                  {"imported", imported},
                                  {"drafts_total", session.drafts_imported}});
}

json bulk_import_finish(Engine& engine, const CommandCall& call, ImportSession& session) {
  Store& store = engine.store;
  const std::vector<std::string> declared = store.import_items(session.id, "folder_declared");
  std::map<std::string, int64_t> present_in;
  int64_t messages_present = 0;
  for (const std::string& id : store.import_items(session.id, "message")) {
    Message m;
    if (!store.get_message(id, m)) continue;
    ++messages_present;
    ++present_in[m.folder_path];
  }
  int64_t folders_present = 0;
  json per_folder = json::object();
  for (const std::string& path : declared) {
    Folder f;
    if (store.get_folder(session.account_id, path, f)) ++folders_present;
    per_folder[path] = json{{"present", present_in[path]}};
  }
  const bool verified = folders_present == static_cast<int64_t>(declared.size()) &&
                        messages_present == session.messages_accepted;
  ImportSession finished = session;
  finished.state = "finished";
  if (!store.update_import_session(finished)) return import_write_failed(call, session, "");
  session = finished;
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"account_id", session.account_id},
                                  {"verified", verified},
                                  {"conclusion", verified ? "ok" : "mismatch"},
                                  {"folders_declared", declared.size()},
                                  {"folders_present", folders_present},
                                  {"messages_accepted", session.messages_accepted},
                                  {"messages_present", messages_present},
                                  {"messages_skipped", session.messages_skipped},
                                  {"drafts_imported", session.drafts_imported},
                                  {"per_folder", per_folder}});
}

// Takes back what the session stored: its drafts, messages (with their
// attachment files) and the folders it made that are empty again, and the
// account when the session made it and nothing else is left in it. The
// rows go in one transaction with the session's end: a deletion the store
// refuses fails the abort and leaves the session as it was, open to
// another try, with every row and file still there. The files and the
// account go after it: a session found aborted already (the engine stopped
// in between) has no rows left, and its abort finishes that part.
json bulk_import_abort(Engine& engine, const CommandCall& call, ImportSession& session) {
  Store& store = engine.store;
  const std::string& account_id = session.account_id;
  const std::vector<std::string> messages = store.import_items(session.id, "message");
  ImportSession aborted = session;
  aborted.state = "aborted";
  int64_t removed_drafts = 0, removed_messages = 0, removed_folders = 0;
  const bool stored = session.state == "aborted" || write_together(store, [&] {
    // A row gone already (the user deleted it) is no failure; one still
    // there after its deletion is.
    for (const std::string& id : store.import_items(session.id, "draft")) {
      Draft kept;
      if (store.delete_draft(id))
        ++removed_drafts;
      else if (store.get_draft(id, kept))
        return false;
    }
    for (const std::string& id : messages) {
      Message kept;
      if (store.delete_message_fully(id))
        ++removed_messages;
      else if (store.get_message(id, kept))
        return false;
    }
    for (const std::string& path : store.import_items(session.id, "folder_created")) {
      if (store.list_message_heads(account_id, path, 0, 1).empty() &&
          store.delete_folder(account_id, path)) {
        ++removed_folders;
      }
    }
    return store.update_import_session(aborted);
  });
  if (!stored) return import_write_failed(call, session, "cannot abort import session");
  session = aborted;
  // The rows are gone; the files the import landed for them go too.
  for (const std::string& id : messages) {
    std::error_code ec;
    std::filesystem::remove_all(attachment_message_dir(attachments_root(), account_id, id), ec);
  }
  bool account_removed = false;
  if (session.account_created && store.list_folders(account_id).empty() &&
      store.list_drafts(account_id).empty()) {
    // The user may have signed in since the import began: the account goes
    // with its vault items and any work started for it.
    purge_account(engine, account_id);
    Account gone;
    account_removed = !store.get_account(account_id, gone);
  }
  engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", ""}});
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"account_id", account_id},
                                  {"aborted", true},
                                  {"confirmed", true},
                                  {"removed_messages", removed_messages},
                                  {"removed_drafts", removed_drafts},
                                  {"removed_folders", removed_folders},
                                  {"account_removed", account_removed}});
}

const struct {
  const char* name;
  SessionHandler handler;
} kSessionCommands[] = {
    {"bulk_import_folders", bulk_import_folders}, {"bulk_import_messages", bulk_import_messages},
    {"bulk_import_drafts", bulk_import_drafts},   {"bulk_import_finish", bulk_import_finish},
    {"bulk_import_abort", bulk_import_abort},
};

}  // namespace

std::vector<std::string> bulk_import_session_command_names() {
  std::vector<std::string> names;
  for (const auto& c : kSessionCommands) names.push_back(c.name);
  return names;
}

json bulk_import_session_command(Engine& engine, const CommandCall& call) {
  ArgReader in(call.args);
  const std::string session_id =
      in.text(!in.has("session_id") && in.has("import_session_id") ? "import_session_id"
                                                                    : "session_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  ImportSession session;
  auto not_found = [&] {
    return Engine::fail(call.id, "local", "import session not found", false, session_id);
  };
  if (!engine.store.get_import_session(session_id, session)) return not_found();
  // One command of a session at a time: an abort waits for the batch under
  // way and then takes back what it stored, and a batch that comes after
  // the abort finds the session closed (or gone with its account).
  std::lock_guard serial(engine.import_session_locks[session_id]);
  if (!engine.store.get_import_session(session_id, session)) return not_found();
  const bool abort_again = call.cmd == "bulk_import_abort" && session.state == "aborted";
  if (session.state != "active" && !abort_again) {
    return Engine::fail(call.id, "protocol",
                        "import session is not active (state: " + session.state + ")", false,
                        session.account_id);
  }
  for (const auto& h : kSessionCommands) {
    if (call.cmd == h.name) return h.handler(engine, call, session);
  }
  return Engine::fail(call.id, "protocol", "unknown command: " + call.cmd, false, "");
}

}  // namespace orvane
