#pragma once
// The session commands: the version handshake and the engine's health.

#include <string>

#include "runtime/engine.h"

namespace orvane {

// The protocol version the engine speaks and the engine's own version.
inline constexpr const char* kIpcVersion = "1.0";
inline constexpr const char* kEngineVersion = "0.2.0";

// "hello": the versions and capabilities when the request's top-level
// "ipc_version" is exactly kIpcVersion, else a refusal.
json session_hello(const std::string& id, const json& request);

// "status": versions, whether the database passed its integrity check (the
// engine's last verdict, found at start and again at most once a minute:
// Engine::store_verdict; null while none is known yet), and every account
// with its last sync.
json session_status(Engine& engine, const std::string& id);

}  // namespace orvane
