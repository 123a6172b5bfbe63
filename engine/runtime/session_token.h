#pragma once
// The per-installation session token every client presents in its hello.

#include <cstddef>
#include <string>

namespace orvane {

// The shortest session token taken, from the token file or the environment.
constexpr size_t kMinSessionTokenLength = 16;

// The token kept in the file at path: its first line when that is longer
// than 15 bytes (used as it is, never rewritten; a file that others may
// read or write is made 0600). Otherwise a new token of
// 64 lower-case hex digits, written to the file without a newline, mode
// 0600; when the file cannot be written the token lives for this run only.
// Empty when no token could be made (the system gave no random bytes).
std::string session_token_load_or_create(const std::string& path);

}  // namespace orvane
