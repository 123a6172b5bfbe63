#pragma once
// The credential vault: every secret of the engine in one JSON file, each
// value encrypted (AES-256-CTR) and authenticated with its name
// (HMAC-SHA-256) on its own under keys derived from a 32-byte master key.
// The master key lives in the system keychain or, when the keychain can't
// take it, in a key file beside the vault; a key file's key is copied into
// the keychain once it takes it, and the key file is kept. A master key in
// the keychain is never replaced: vaults of their own may share one
// keychain, and each uses the key the keychain holds. Secrets an earlier
// release kept as one keychain item each move into the vault the first
// time they are read.
//
// Processes that share a vault take turns: each call holds a lock on the
// ".lock" companion from its read to its write, and a process writes
// through a temporary file of its own (".tmp-" and its process id), which
// no one else writes while it holds the lock: whoever holds it removes the
// ones a killed writer left.
//
// Files: ORVANE_VAULT_FILE, else $HOME/.orvane/credentials.vault, with its
// ".lock", ".tmp-<pid>", ".key", ".key.tmp-<pid>" and ".keychain-migrated"
// companions.
// Keychain: the file named by ORVANE_KEYCHAIN_FILE, else the login
// keychain, else the default.

#include <cstdint>
#include <string>
#include <vector>

#include "transport/system_keychain.h"

namespace orvane {

// Result of a vault call. `code` is 0 on success, a keychain status
// (OSStatus) for keychain failures, 1 for the vault's own failures (their
// messages start "keychain vault: "), and 0 for an entry that is not a
// string. kKeychainItemNotFound means nothing is stored under the name.
struct KcResult {
  bool ok = true;
  int32_t code = 0;
  std::string message;
};

// Once per process: no keychain call may ever prompt. The other calls run
// this themselves, so calling it first is not required.
void keychain_init();

// Stores or replaces the secret of (service, account); an empty secret
// deletes it. Refused when the master key reads none of the vault's other
// entries: it is not the key that wrote them.
KcResult keychain_set(const std::string& service, const std::string& account, const std::string& secret);

// Reads the secret of (service, account) into `secret` (any bytes); leaves
// it untouched on failure.
KcResult keychain_get(const std::string& service, const std::string& account, std::string& secret);

// The account ids that have an entry of service in the vault.
KcResult keychain_accounts(const std::string& service, std::vector<std::string>& account_ids);

// Removes the temporary files that processes killed while writing the vault
// left beside it: older copies of the vault, holding secrets since changed
// or removed, and of a new master key. Every write does the same; this is
// for the start of a process.
KcResult vault_remove_leftovers();

// The files that hold or may hold secrets: the vault, this process's
// temporary files, the key file, the migration mark and the lock file, and
// the keychain file when one is named.
std::vector<std::string> vault_files();

// Removes the secret of (service, account) from the vault and any item of
// an earlier release from the keychain; succeeds when nothing was stored.
KcResult keychain_delete(const std::string& service, const std::string& account);

}  // namespace orvane
