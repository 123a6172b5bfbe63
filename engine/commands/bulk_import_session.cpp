// The session route of the "bulk_import_" commands, and the session's
// folders, drafts, finish and abort. The message batches are in
// bulk_import_messages.cpp.

#include <filesystem>
#include <map>
#include <system_error>

#include "commands/account_commands.h"
#include "commands/arg_reader.h"
#include "commands/bulk_import.h"
#include "store/attachment_paths.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

namespace {

using SessionHandler = json (*)(Engine&, const CommandCall&, ImportSession&);

json refuse(Engine& engine, const CommandCall& call, const ImportSession& session,
            const std::string& category, const std::string& message) {
  engine.store.update_import_session(session);
  return Engine::fail(call.id, category, message, false, session.account_id);
}

json bulk_import_folders(Engine& engine, const CommandCall& call, ImportSession& session) {
  ArgReader in(call.args);
  const json& folders = in.array("folders");
  if (!in.ok()) return refuse(engine, call, session, "protocol", in.error());
  Store& store = engine.store;
  int64_t registered = 0;
  for (const json& given : folders) {
    // A folder is its path, or an object with its path and settings.
    const json entry = given.is_string() ? json{{"path", given}} : given;
    ArgReader f(entry, "folder entry");
    const std::string path = f.folder_path("path");
    f.text("special_use");
    f.integer<int64_t>("uidvalidity", 0);
    if (!f.ok()) return refuse(engine, call, session, "protocol", f.error());
    Folder existing;
    const bool existed = store.get_folder(session.account_id, path, existing);
    Folder folder;
    folder.account_id = session.account_id;
    folder.path = path;
    folder.special_use = f.text("special_use", existing.special_use);
    folder.uidvalidity = f.integer<int64_t>("uidvalidity", existing.uidvalidity);
    if (!store.upsert_folder(folder)) {
      return refuse(engine, call, session, "local", "cannot store folder: " + path);
    }
    if (!store.has_import_item(session.id, "folder_declared", path)) {
      store.add_import_item(session.id, "folder_declared", path);
      ++session.folders_declared;
    }
    if (!existed) store.add_import_item(session.id, "folder_created", path);
    ++registered;
  }
  store.update_import_session(session);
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
  if (!in.ok()) return refuse(engine, call, session, "protocol", in.error());
  Store& store = engine.store;
  int64_t imported = 0;
  for (const json& given : drafts) {
    ArgReader entry(given, "draft entry");
    std::string id = entry.text("draft_id", entry.text("id"));
    Draft d = draft_from_entry(entry, session.account_id);
    if (!entry.ok()) return refuse(engine, call, session, "protocol", entry.error());
    Draft existing;
    const bool existed = !id.empty() && store.get_draft(id, existing);
    if (id.empty()) id = make_id("dft");
    d.id = id;
    if (!store.save_draft(d)) {
      return refuse(engine, call, session, "local", "cannot store imported draft");
    }
    // A draft that was there before the import is not the session's to take back.
    if (!existed) store.add_import_item(session.id, "draft", id);
    ++imported;
    ++session.drafts_imported;
  }
  store.update_import_session(session);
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
  session.state = "finished";
  store.update_import_session(session);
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

// The directory the message's attachment files were landed in.
std::string message_attachment_dir(const std::string& account_id, const std::string& message_id) {
  return attachments_root() + "/" + sanitize_path_segment(account_id) + "/" +
         sanitize_path_segment(message_id);
}

json bulk_import_abort(Engine& engine, const CommandCall& call, ImportSession& session) {
  Store& store = engine.store;
  const std::string& account_id = session.account_id;
  int64_t removed_drafts = 0;
  for (const std::string& id : store.import_items(session.id, "draft")) {
    if (store.delete_draft(id)) ++removed_drafts;
  }
  int64_t removed_messages = 0;
  for (const std::string& id : store.import_items(session.id, "message")) {
    if (!store.delete_message_fully(id)) continue;
    ++removed_messages;
    // The rows are gone; the files the import landed for them go too.
    std::error_code ec;
    std::filesystem::remove_all(message_attachment_dir(account_id, id), ec);
  }
  int64_t removed_folders = 0;
  for (const std::string& path : store.import_items(session.id, "folder_created")) {
    if (store.list_message_heads(account_id, path, 0, 1).empty() &&
        store.delete_folder(account_id, path)) {
      ++removed_folders;
    }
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
  session.state = "aborted";
  store.update_import_session(session);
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
      in.required_text(!in.has("session_id") && in.has("import_session_id") ? "import_session_id"
                                                                             : "session_id");
  if (auto refused = in.refusal(call.id)) return *refused;
  ImportSession session;
  if (!engine.store.get_import_session(session_id, session)) {
    return Engine::fail(call.id, "local", "import session not found", false, session_id);
  }
  if (session.state != "active") {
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
