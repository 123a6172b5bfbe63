// The session route of the "bulk_import_" commands, and the session's
// folders, drafts, finish and abort. The message batches are in
// bulk_import_messages.cpp.

#include <filesystem>
#include <map>
#include <system_error>

#include "commands/account_commands.h"
#include "commands/bulk_import.h"
#include "store/attachment_paths.h"
#include "store/clock.h"
#include "store/ids.h"
#include "store/json_lists.h"
#include "store/text.h"

namespace orvane {

namespace {

using SessionHandler = json (*)(Engine&, const CommandCall&, ImportSession&);

json refuse(Engine& engine, const CommandCall& call, const ImportSession& session,
            const std::string& category, const std::string& message) {
  engine.store.update_import_session(session);
  return Engine::fail(call.id, category, message, false, session.account_id);
}

// A list argument: the array, or an empty one when absent; null when it is
// present as anything else.
const json* list_arg(const json& args, const char* key) {
  static const json empty = json::array();
  if (!arg_present(args, key)) return &empty;
  const json& value = args.at(key);
  return value.is_array() ? &value : nullptr;
}

json bulk_import_folders(Engine& engine, const CommandCall& call, ImportSession& session) {
  const json* folders = list_arg(call.args, "folders");
  if (folders == nullptr)
    return refuse(engine, call, session, "protocol", "folders must be an array");
  Store& store = engine.store;
  int64_t registered = 0;
  for (const json& entry : *folders) {
    std::string path = entry.is_string() ? entry.get<std::string>() : js_value(entry, "path", "");
    if (path.empty()) return refuse(engine, call, session, "protocol", "folder entry without path");
    if (has_control_byte(path)) {
      return refuse(engine, call, session, "protocol", "folder path holds a control byte");
    }
    Folder existing;
    const bool existed = store.get_folder(session.account_id, path, existing);
    Folder f;
    f.account_id = session.account_id;
    f.path = path;
    f.special_use = js_value<std::string>(entry, "special_use", existing.special_use);
    f.uidvalidity = js_value<long long>(entry, "uidvalidity", existing.uidvalidity);
    if (!store.upsert_folder(f)) {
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

Draft draft_from_entry(const json& entry, const std::string& id, const std::string& account_id) {
  auto list = [&entry](const char* key) {
    auto it = entry.find(key);
    return array_field_json(it != entry.end() ? *it : json());
  };
  Draft d;
  d.id = id;
  d.account_id = account_id;
  d.subject = js_value(entry, "subject", "");
  d.body_html = js_value(entry, "body_html", "");
  d.body_text = js_value(entry, "body_text", "");
  d.to_json = list("to");
  d.cc_json = list("cc");
  d.bcc_json = list("bcc");
  d.attachment_ids_json = list("attachment_ids");
  d.updated_at = js_value<long long>(entry, "updated_at", now_epoch());
  return d;
}

json bulk_import_drafts(Engine& engine, const CommandCall& call, ImportSession& session) {
  const json* drafts = list_arg(call.args, "drafts");
  if (drafts == nullptr)
    return refuse(engine, call, session, "protocol", "drafts must be an array");
  Store& store = engine.store;
  int64_t imported = 0;
  for (const json& entry : *drafts) {
    if (!entry.is_object()) {
      return refuse(engine, call, session, "protocol", "draft entry must be an object");
    }
    std::string id = js_value<std::string>(entry, "draft_id", js_value(entry, "id", ""));
    Draft existing;
    const bool existed = !id.empty() && store.get_draft(id, existing);
    if (id.empty()) id = make_id("dft");
    if (!store.save_draft(draft_from_entry(entry, id, session.account_id))) {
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

}  // namespace

json bulk_import_session_command(Engine& engine, const CommandCall& call) {
  const std::string session_id =
      js_value<std::string>(call.args, "session_id", js_value(call.args, "import_session_id", ""));
  ImportSession session;
  if (!engine.store.get_import_session(session_id, session)) {
    return Engine::fail(call.id, "local", "import session not found", false, session_id);
  }
  if (session.state != "active") {
    return Engine::fail(call.id, "protocol",
                        "import session is not active (state: " + session.state + ")", false,
                        session.account_id);
  }
  static const struct {
    const char* name;
    SessionHandler handler;
  } handlers[] = {
      {"bulk_import_folders", bulk_import_folders}, {"bulk_import_messages", bulk_import_messages},
      {"bulk_import_drafts", bulk_import_drafts},   {"bulk_import_finish", bulk_import_finish},
      {"bulk_import_abort", bulk_import_abort},
  };
  for (const auto& h : handlers) {
    if (call.cmd == h.name) return h.handler(engine, call, session);
  }
  return Engine::fail(call.id, "protocol", "unknown command: " + call.cmd, false, "");
}

}  // namespace orvane
