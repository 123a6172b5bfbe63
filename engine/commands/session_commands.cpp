/*
 * Answers the handshake and the status request. session_hello works from constants and the raw
 * request alone, while session_status reads the engine and its store. Only status is in the
 * command table; the handshake needs the request's top level, so it has to be called directly.
 */
#include "commands/session_commands.h"

#include <vector>

#include "commands/command.h"

namespace orvane {

namespace {

// Sent to clients word for word and in this order, so renaming an entry changes what they are
// told.
const char* const kCapabilities[] = {
    "imap_sync", "smtp_send", "queue", "search_fts5", "oauth2",
    "idle_fallback_poll", "rebuild", "drafts_store", "bulk_import", "folder_management",
    "calendar", "carddav", "async_sync", "migration_import_v1", "participant_index",
};

}  // namespace

// The versions are compared as exact text: "1" or "1.0.0" is refused as much as a missing version,
// which reads as "".
json session_hello(const std::string& id, const json& request) {
  std::string offered = js_value(request, "ipc_version", "");
  if (offered != kIpcVersion) {
    return Engine::fail(id, "protocol",
                        std::string("IPC version mismatch: engine speaks ") + kIpcVersion +
                            ", client offered '" + offered + "'; upgrade required",
                        false, "");
  }
  json capabilities = json::array();
  for (const char* c : kCapabilities) capabilities.push_back(c);
  return Engine::ok(id, json{{"ipc_version", kIpcVersion},
                             {"engine_version", kEngineVersion},
                             {"capabilities", std::move(capabilities)}});
}

json session_status(Engine& engine, const std::string& id) {
  // No verdict is claimed before one was found: null until then.
  std::optional<bool> verdict = engine.store_verdict();
  // Three answers are possible: true, false for a failed check, and null.
  json healthy = verdict ? json(*verdict) : json(nullptr);
  const std::string upgrade = engine.store.upgrade_pending();
  json accounts = engine.normalized_accounts_json(engine.store.list_accounts());
  return Engine::ok(id, json{{"engine_version", kEngineVersion},
                             {"ipc_version", kIpcVersion},
                             {"healthy", healthy},
                             {"store_upgrade_error", upgrade.empty() ? json(nullptr) : json(upgrade)},
                             {"accounts", std::move(accounts)}});
}

// The table is static because the returned span only points at it.
std::span<const Command> session_commands() {
  static const Command commands[] = {
      {"status", [](Engine& engine, const CommandCall& call) { return session_status(engine, call.id); }},
  };
  return commands;
}

}  // namespace orvane
