#pragma once
// The per-installation session token every client presents in its hello.

#include <cstddef>
#include <string>

namespace orvane {

// The shortest session token taken, from the token file or the environment.
constexpr size_t kMinSessionTokenLength = 16;

// The token kept in the file at path: its first line when that is longer
// than 15 bytes (used as it is, never rewritten; a file that others may
// read or write is made 0600). Otherwise a new token of 64 lower-case hex
// digits, written without a newline to the file made anew, mode 0600;
// when the directory cannot take the file the token lives for this run
// only. The file is read and written through no link, and only when it is
// a regular file of this user's: one that is not, or that someone else
// makes while it is written, is refused (empty, with err saying why), as
// it is when no token could be made (the system gave no random bytes).
std::string session_token_load_or_create(const std::string& path, std::string& err);

}  // namespace orvane
