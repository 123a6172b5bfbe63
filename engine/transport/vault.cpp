#include "transport/vault.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "store/base/clock.h"
#include "store/base/file_io.h"
#include "store/base/json_util.h"
#include "store/base/text.h"

namespace orvane {
namespace {

constexpr char kVaultMasterKeyService[] = "com.varlo.orvane.vault";
constexpr char kVaultMasterKeyAccount[] = "master-key";

// Key-derivation labels. Every stored entry depends on them: never change.
constexpr char kEncLabel[] = "orvane-vault-enc-v1";
constexpr char kMacLabel[] = "orvane-vault-mac-v1";
static_assert(sizeof kEncLabel == 20 && sizeof kMacLabel == 20, "labels are 19 characters");

constexpr size_t kIvLen = 16;
constexpr size_t kMacLen = 32;

// From this file version on, each entry's MAC covers its name too, so an
// entry moved under another name no longer verifies. Older files are read
// as they were written and take the bound form at their next write.
constexpr int kNameBoundVersion = 2;

using Key32 = std::array<unsigned char, 32>;

struct VaultKeys {
  Key32 enc;
  Key32 mac;
};

KcResult vault_fail(const std::string& message) { return KcResult{false, 1, "keychain vault: " + message}; }

const char* status_name(OSStatus status) {
  switch (status) {
    case 0: return "errSecSuccess";
    case kKeychainParam: return "errSecParam";
    case kKeychainAuthFailed: return "errSecAuthFailed";
    case kKeychainNoSuchKeychain: return "errSecNoSuchKeychain";
    case kKeychainInvalid: return "errSecInvalidKeychain";
    case kKeychainDuplicateItem: return "errSecDuplicateItem";
    case kKeychainItemNotFound: return "errSecItemNotFound";
    case kKeychainInteractionNotAllowed: return "errSecInteractionNotAllowed";
    case kKeychainMissingEntitlement: return "errSecMissingEntitlement";
    default: return "OSStatus";
  }
}

KcResult kc_fail(const std::string& operation, OSStatus status) {
  return KcResult{false, status,
                  operation + " failed: " + status_name(status) + " (" + std::to_string(status) + ")"};
}

std::mutex& vault_mutex() {
  static std::mutex mutex;
  return mutex;
}

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] { system_keychain_disable_interaction(); });
}

bool random_bytes(unsigned char* out, size_t n) { return RAND_bytes(out, static_cast<int>(n)) == 1; }

// ---- paths and files -------------------------------------------------------

std::string vault_path() {
  const char* file = std::getenv("ORVANE_VAULT_FILE");
  if (file != nullptr && *file != '\0') return file;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.orvane/credentials.vault";
}

std::string key_path() { return vault_path() + ".key"; }

// Each process writes through a temporary file of its own: two engines on
// one vault never write into each other's.
std::string temp_path() { return vault_path() + ".tmp-" + std::to_string(::getpid()); }

std::string key_temp_path() { return key_path() + ".tmp-" + std::to_string(::getpid()); }

std::string lock_path() { return vault_path() + ".lock"; }

// The keychain the master key is looked for in, as error texts name it.
std::string keychain_name() {
  const char* file = std::getenv("ORVANE_KEYCHAIN_FILE");
  if (file != nullptr && *file != '\0') return std::string("keychain file ") + file;
  return "the login keychain (ORVANE_KEYCHAIN_FILE names no keychain file)";
}

// False only when the file is known not to exist: any other doubt is left
// to the read that follows, so an unreadable file is never taken for none.
bool os_file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
}

bool read_whole_file(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (ok) out = std::move(text);
  return ok;
}

// A call's turn at the vault, held for the whole call: the process's mutex,
// and the lock every process takes, so the engines that share one vault
// (one home, two databases) read, change and write it one at a time. The
// lock file is never removed, so every process always locks the same file.
class VaultTurn {
 public:
  VaultTurn() : in_process_(vault_mutex()) {}
  VaultTurn(const VaultTurn&) = delete;
  VaultTurn& operator=(const VaultTurn&) = delete;
  ~VaultTurn() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }

  KcResult take() {
    std::string path = lock_path();
    if (!make_private_dirs(parent_dir(path))) return vault_fail("cannot create vault directory for " + path);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A link there could have the lock file made anywhere the link points;
    // nothing is read or written until it is gone.
    if (fd_ < 0 && errno == ELOOP)
      return vault_fail("vault lock file " + path +
                        " is a symbolic link, which the vault does not follow; remove it");
    if (fd_ < 0) return vault_fail("cannot open vault lock file " + path + ": " + std::strerror(errno));
    if (!lock_exclusive(fd_)) return vault_fail("cannot lock vault file " + path + ": " + std::strerror(errno));
    return KcResult{};
  }

 private:
  std::lock_guard<std::mutex> in_process_;
  int fd_ = -1;
};

// ---- encoding --------------------------------------------------------------

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64, read up to the first "="; any other character outside
// the alphabet fails.
bool b64_decode(const std::string& text, std::string& out) {
  out.clear();
  unsigned int acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) return false;
    acc = (acc << 6 | static_cast<unsigned int>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

std::string without_blanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') out += c;
  }
  return out;
}

// A stored master key: base64 of exactly 32 bytes, blanks and line breaks
// anywhere ignored.
bool decode_master_key(const std::string& text, Key32& key) {
  std::string bytes;
  if (!b64_decode(without_blanks(text), bytes) || bytes.size() != key.size()) return false;
  std::memcpy(key.data(), bytes.data(), key.size());
  return true;
}

std::string key_text(const Key32& key) {
  return base64_encode(std::string(reinterpret_cast<const char*>(key.data()), key.size()));
}

std::string entry_key(const std::string& service, const std::string& account) {
  return service + '\x1f' + account;
}

// ---- cryptography ----------------------------------------------------------

bool sha256_of(const std::string& a, const std::string& b, Key32& out) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 &&
            EVP_DigestFinal_ex(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_MD_CTX_free(ctx);
  return ok;
}

bool derive_keys(const Key32& master, VaultKeys& keys) {
  std::string m(reinterpret_cast<const char*>(master.data()), master.size());
  bool ok = sha256_of(m, kEncLabel, keys.enc) && sha256_of(m, kMacLabel, keys.mac);
  OPENSSL_cleanse(m.data(), m.size());
  return ok;
}

// Encrypts and decrypts alike: CTR mode is its own inverse.
bool aes256_ctr(const Key32& key, const unsigned char* iv, const std::string& in, std::string& out) {
  if (in.size() > INT_MAX) return false;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  out.assign(in.size(), '\0');
  int len = 0;
  int tail = 0;
  bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + len, &tail) == 1 &&
            static_cast<size_t>(len + tail) == in.size();
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The MAC of an entry: over its IV and ciphertext, and in a file whose
// entries are bound to their names, first over the name's length (four
// bytes, big-endian) and the name, so that no name can run into the IV.
bool entry_mac(const Key32& key, const std::string& name, bool bound, const std::string& blob, size_t signed_len,
               unsigned char* mac) {
  std::string data;
  if (bound) {
    const auto n = static_cast<uint32_t>(name.size());
    for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((n >> shift) & 0xFF);
    data += name;
  }
  data.append(blob, 0, signed_len);
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len) != nullptr &&
         len == kMacLen;
}

// The decoded bytes of an entry value: IV, ciphertext and MAC; false when
// the value is not base64 of at least an IV and a MAC.
bool entry_blob(const json& value, std::string& blob) {
  return value.is_string() && b64_decode(value.get_ref<const std::string&>(), blob) && blob.size() >= kIvLen + kMacLen;
}

bool entry_verifies(const VaultKeys& keys, const std::string& name, bool bound, const std::string& blob) {
  size_t signed_len = blob.size() - kMacLen;
  unsigned char mac[kMacLen];
  return entry_mac(keys.mac, name, bound, blob, signed_len, mac) &&
         CRYPTO_memcmp(mac, blob.data() + signed_len, kMacLen) == 0;
}

// blob with its MAC made anew for name, bound to it.
bool rebind_entry(const VaultKeys& keys, const std::string& name, std::string& blob) {
  size_t signed_len = blob.size() - kMacLen;
  unsigned char mac[kMacLen];
  if (!entry_mac(keys.mac, name, true, blob, signed_len, mac)) return false;
  blob.replace(signed_len, kMacLen, reinterpret_cast<const char*>(mac), kMacLen);
  return true;
}

// base64(IV || AES-256-CTR(secret) || MAC), the MAC bound to name.
bool vault_encrypt_entry(const VaultKeys& keys, const std::string& name, const std::string& secret,
                         std::string& value) {
  unsigned char iv[kIvLen];
  std::string ciphertext;
  if (!random_bytes(iv, sizeof iv) || !aes256_ctr(keys.enc, iv, secret, ciphertext)) return false;
  std::string blob(reinterpret_cast<const char*>(iv), sizeof iv);
  blob += ciphertext;
  blob.append(kMacLen, '\0');
  if (!rebind_entry(keys, name, blob)) return false;
  value = base64_encode(blob);
  return true;
}

KcResult vault_decrypt_entry(const VaultKeys& keys, const std::string& name, bool bound, const json& value,
                             std::string& secret) {
  std::string blob;
  if (!entry_blob(value, blob)) return vault_fail("integrity check failed: stored credential is malformed");
  if (!entry_verifies(keys, name, bound, blob)) {
    return vault_fail(
        "integrity check failed: stored credential does not verify (vault or key file tampered with, or key "
        "mismatch)");
  }
  std::string plaintext;
  const auto* iv = reinterpret_cast<const unsigned char*>(blob.data());
  if (!aes256_ctr(keys.enc, iv, blob.substr(kIvLen, blob.size() - kIvLen - kMacLen), plaintext)) {
    return vault_fail("decryption failed");
  }
  secret = std::move(plaintext);
  return KcResult{};
}

// ---- the vault file --------------------------------------------------------

KcResult vault_load(json& vault, bool& existed) {
  existed = false;
  vault = json{{"entries", json::object()}, {"version", kNameBoundVersion}};
  std::string path = vault_path();
  if (!os_file_exists(path)) return KcResult{};
  existed = true;
  std::string text;
  if (!read_whole_file(path, text)) return vault_fail("cannot read vault file " + path);
  json parsed;
  try {
    parsed = json::parse(text);
  } catch (const json::exception& e) {
    return vault_fail(std::string("vault file is corrupt: ") + e.what());
  }
  auto entries = parsed.is_object() ? parsed.find("entries") : parsed.end();
  if (!parsed.is_object() || entries == parsed.end() || !entries->is_object()) {
    return vault_fail("vault file is corrupt: missing entries object");
  }
  vault = std::move(parsed);
  return KcResult{};
}

// Removes the temporary files of writers killed mid-write: whole older
// vaults, with secrets since changed or removed, and master keys. Called
// with the vault's lock held, under which every writer has its temporary
// file, so none is being written.
void remove_leftovers() {
  remove_temp_leftovers(vault_path());
  remove_temp_leftovers(key_path());
}

KcResult vault_save(const json& vault) {
  std::string path = vault_path();
  if (!make_private_dirs(parent_dir(path))) return vault_fail("cannot create vault directory for " + path);
  std::string text = json_dump_safe(vault);
  std::string tmp = temp_path();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vault_fail(std::string("cannot open vault temp file: ") + std::strerror(errno));
  // A temporary file left by someone else may carry a wider mode that we
  // cannot narrow; the vault must not be written into it.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return vault_fail(std::string("cannot open vault temp file: ") + std::strerror(err));
  }
  bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return vault_fail("cannot write vault file");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return vault_fail("cannot replace vault file");
  }
  sync_parent_dir(path);
  remove_leftovers();
  return KcResult{};
}

// Whether the MACs of the file's entries are bound to their names.
bool names_bound(const json& vault) {
  auto version = vault.find("version");
  return version != vault.end() && version->is_number_integer() && version->get<int64_t>() >= kNameBoundVersion;
}

// Readies a loaded vault for a write of the entry called written under
// keys. A key that reads none of the entries, the one about to be replaced
// included, is not the key that wrote them: a write would leave the vault
// under a key its later readers may not have (a keychain file named for one
// run, say), and is refused. An older file's readable entries have their
// MACs bound to their names.
KcResult prepare_write(json& vault, const VaultKeys& keys, const std::string& key_home,
                       const std::string& written) {
  const bool bound = names_bound(vault);
  bool readable = false;
  for (auto item : vault["entries"].items()) {
    std::string blob;
    if (!entry_blob(item.value(), blob) || !entry_verifies(keys, item.key(), bound, blob)) continue;
    readable = true;
    if (bound || item.key() == written) continue;
    if (!rebind_entry(keys, item.key(), blob)) return vault_fail("encryption failed");
    item.value() = base64_encode(blob);
  }
  if (!vault["entries"].empty() && !readable) {
    return vault_fail("vault " + vault_path() + " holds entries that the master key from " + key_home +
                      " cannot read -- refusing to write to it (the key that wrote them is missing: check the "
                      "vault key file " + key_path() + " and ORVANE_KEYCHAIN_FILE)");
  }
  vault["version"] = kNameBoundVersion;
  return KcResult{};
}

// ---- the keychain ----------------------------------------------------------

// The keychain of the master key and of an earlier release's items.
OSStatus open_legacy_keychain(SystemKeychain& kc) {
  const char* file = std::getenv("ORVANE_KEYCHAIN_FILE");
  bool named = file != nullptr && *file != '\0';
  std::string path;
  if (named) {
    path = file;
  } else {
    const char* home = std::getenv("HOME");
    path = std::string(home != nullptr ? home : "") + "/Library/Keychains/login.keychain-db";
  }
  OSStatus status = system_keychain_open(path, kc);
  // A keychain named explicitly is the only one: falling back would read or
  // write someone else's items.
  if (status != 0 && !named) status = system_keychain_copy_default(kc);
  return status;
}

KcResult master_keychain_get(Key32& key) {
  SystemKeychain kc;
  OSStatus status = open_legacy_keychain(kc);
  if (status != 0) return kc_fail("SecKeychainOpen(vault master key)", status);
  std::string data;
  status = system_keychain_find(kc, kVaultMasterKeyService, kVaultMasterKeyAccount, &data);
  if (status != 0) return kc_fail("SecKeychainFindGenericPassword(vault master key)", status);
  if (!decode_master_key(data, key)) {
    return vault_fail("keychain vault master key item is corrupt (expected base64 of 32 bytes)");
  }
  return KcResult{};
}

// Adds the master key item. One that is there already is never replaced:
// it may be the key of another vault that shares the keychain, whose
// entries would become unreadable. The caller reads back what is stored.
KcResult master_keychain_put(const Key32& key) {
  SystemKeychain kc;
  OSStatus status = open_legacy_keychain(kc);
  if (status != 0) return kc_fail("SecKeychainOpen(vault master key)", status);
  status = system_keychain_add(kc, kVaultMasterKeyService, kVaultMasterKeyAccount, key_text(key));
  if (status != 0) return kc_fail("SecKeychainAddGenericPassword(vault master key)", status);
  return KcResult{};
}

KcResult legacy_delete(const std::string& service, const std::string& account) {
  SystemKeychain kc;
  OSStatus status = open_legacy_keychain(kc);
  if (status != 0) return kc_fail("SecKeychainOpen", status);
  status = system_keychain_find(kc, service, account, nullptr);
  if (status == kKeychainItemNotFound) return KcResult{};
  if (status != 0) return kc_fail("SecKeychainFindGenericPassword", status);
  status = system_keychain_delete(kc, service, account);
  if (status != 0) return kc_fail("SecKeychainItemDelete", status);
  return KcResult{};
}

// ---- the master key --------------------------------------------------------

enum KeyFileState { kKeyFileFound = 0, kKeyFileAbsent = 1, kKeyFileError = 2 };

int read_key_file(Key32& key, KcResult& result) {
  std::string path = key_path();
  if (!os_file_exists(path)) return kKeyFileAbsent;
  std::string text;
  if (!read_whole_file(path, text)) {
    result = vault_fail("cannot read vault key file " + path);
    return kKeyFileError;
  }
  if (!decode_master_key(text, key)) {
    result = vault_fail("vault key file is corrupt (expected 32 bytes)");
    return kKeyFileError;
  }
  return kKeyFileFound;
}

// Leaves a note that the key file's key now lives in the keychain; nothing
// reads it, so every failure here is ignored.
void write_migration_marker() {
  std::string path = vault_path() + ".keychain-migrated";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  std::string line = std::string("vault master key migrated from key file to OS keychain item ") +
                     kVaultMasterKeyService + "/" + kVaultMasterKeyAccount + " at " + now_iso() + "\n";
  if (write_all(fd, line)) ::fsync(fd);
  ::close(fd);
}

KcResult keys_from(const Key32& master, VaultKeys& keys) {
  if (!derive_keys(master, keys)) return vault_fail("cannot derive vault keys");
  return KcResult{};
}

// Copies a key file's key into the keychain once the keychain takes it and
// gives back the same bytes. The key file stays: it may be the only copy a
// later run finds, as when ORVANE_KEYCHAIN_FILE named a keychain file for
// one run only.
void copy_key_file_to_keychain(const Key32& key) {
  if (!master_keychain_put(key).ok) return;
  Key32 stored;
  if (!master_keychain_get(stored).ok || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) return;
  write_migration_marker();
}

// The new key is written to a temporary file of this process and linked
// into place: the key file is whole or absent, never the empty or cut file
// a full disk or a kill would leave, which every later call would refuse as
// corrupt. link, unlike rename, never replaces a key another process made.
KcResult write_new_key_file(const Key32& key, VaultKeys& keys) {
  std::string path = key_path();
  if (!make_private_dirs(parent_dir(path))) return vault_fail("cannot create vault directory for " + path);
  std::string tmp = key_temp_path();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return vault_fail("cannot create vault key file " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, key_text(key) + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    return vault_fail("cannot write vault key file " + path);
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && err == EEXIST) {
    // Another process made the key first: its key is the one to use.
    Key32 theirs;
    KcResult result = vault_fail("cannot create vault key file " + path + ": " + std::strerror(EEXIST));
    if (read_key_file(theirs, result) != kKeyFileFound) return result;
    return keys_from(theirs, keys);
  }
  if (linked != 0) return vault_fail("cannot create vault key file " + path + ": " + std::strerror(err));
  sync_parent_dir(path);
  return keys_from(key, keys);
}

// The refusal to make a new master key while the vault may hold entries
// under one that is missing: they would become unreadable for good.
KcResult no_replacement_key(const std::string& why) {
  return vault_fail(why + " but no master key was found in " + keychain_name() + " or the vault key file " +
                    key_path() +
                    " -- refusing to generate a replacement key (every stored credential would become unreadable)");
}

// The vault's keys, and in key_home where the master key was found or
// made, for error texts. Called with the vault's locks held.
KcResult load_or_create_master(VaultKeys& keys, std::string& key_home) {
  Key32 key;
  key_home = keychain_name();
  if (master_keychain_get(key).ok) return keys_from(key, keys);

  KcResult file_result;
  switch (read_key_file(key, file_result)) {
    case kKeyFileError:
      return file_result;
    case kKeyFileFound:
      key_home = "the vault key file " + key_path();
      copy_key_file_to_keychain(key);
      return keys_from(key, keys);
    default:
      break;
  }

  json vault;
  bool existed = false;
  KcResult loaded = vault_load(vault, existed);
  if (!loaded.ok) return no_replacement_key("vault " + vault_path() + " cannot be read");
  if (existed && !vault["entries"].empty()) return no_replacement_key("vault " + vault_path() + " contains entries");

  if (!random_bytes(key.data(), key.size())) return vault_fail("cannot generate vault master key");
  // The key in use is the one the keychain holds afterwards: another
  // process that shares the keychain file may have added its own first.
  KcResult put = master_keychain_put(key);
  Key32 stored;
  if ((put.ok || put.code == kKeychainDuplicateItem) && master_keychain_get(stored).ok) return keys_from(stored, keys);
  key_home = "the vault key file " + key_path();
  return write_new_key_file(key, keys);
}

// Takes the call's turn and reads the vault: how a call that reads the
// vault before anything else starts.
KcResult take_turn_and_load(VaultTurn& turn, json& vault) {
  init_once();
  KcResult result = turn.take();
  if (!result.ok) return result;
  bool existed = false;
  return vault_load(vault, existed);
}

}  // namespace

// ---- the calls -------------------------------------------------------------

void keychain_init() { init_once(); }

KcResult keychain_set(const std::string& service, const std::string& account, const std::string& secret) {
  init_once();
  if (secret.empty()) return keychain_delete(service, account);
  VaultTurn turn;
  KcResult result = turn.take();
  if (!result.ok) return result;
  VaultKeys keys;
  std::string key_home;
  result = load_or_create_master(keys, key_home);
  if (!result.ok) return result;
  json vault;
  bool existed = false;
  result = vault_load(vault, existed);
  if (!result.ok) return result;
  const std::string name = entry_key(service, account);
  result = prepare_write(vault, keys, key_home, name);
  if (!result.ok) return result;
  std::string value;
  if (!vault_encrypt_entry(keys, name, secret, value)) return vault_fail("encryption failed");
  vault["entries"][name] = value;
  return vault_save(vault);
}

KcResult keychain_get(const std::string& service, const std::string& account, std::string& secret) {
  VaultTurn turn;
  json vault;
  KcResult result = take_turn_and_load(turn, vault);
  if (!result.ok) return result;
  const std::string name = entry_key(service, account);
  json& entries = vault["entries"];
  std::string key_home;

  auto entry = entries.find(name);
  if (entry != entries.end()) {
    if (!entry->is_string()) return KcResult{false, 0, "credential vault entry is corrupt (not a string)"};
    VaultKeys keys;
    result = load_or_create_master(keys, key_home);
    if (!result.ok) return result;
    return vault_decrypt_entry(keys, name, names_bound(vault), *entry, secret);
  }

  // Not in the vault: an earlier release may have kept it as its own item.
  SystemKeychain kc;
  std::string legacy;
  OSStatus status = open_legacy_keychain(kc);
  if (status != 0) {
    result = kc_fail("SecKeychainOpen", status);
  } else {
    status = system_keychain_find(kc, service, account, &legacy);
    if (status != 0) result = kc_fail("SecKeychainFindGenericPassword", status);
  }
  if (!result.ok) {
    if (result.code == kKeychainItemNotFound) return result;
    return KcResult{false, result.code,
                    "legacy credential unreadable: " + result.message +
                        " (credential stored by an earlier build; the OS will not release it to this build without "
                        "authorization -- re-enter the credential)"};
  }

  // Move it into the vault; the item goes only once the vault holds it, and
  // a failed move leaves it for the next read.
  VaultKeys keys;
  std::string value;
  if (load_or_create_master(keys, key_home).ok && prepare_write(vault, keys, key_home, name).ok &&
      vault_encrypt_entry(keys, name, legacy, value)) {
    entries[name] = value;
    if (vault_save(vault).ok) legacy_delete(service, account);
  }
  secret = std::move(legacy);
  return KcResult{};
}

KcResult keychain_delete(const std::string& service, const std::string& account) {
  VaultTurn turn;
  json vault;
  KcResult result = take_turn_and_load(turn, vault);
  if (!result.ok) return result;
  json& entries = vault["entries"];
  if (entries.erase(entry_key(service, account)) > 0) {
    result = vault_save(vault);
    if (!result.ok) return result;
  }
  legacy_delete(service, account);
  return KcResult{};
}

KcResult keychain_accounts(const std::string& service, std::vector<std::string>& account_ids) {
  VaultTurn turn;
  json vault;
  KcResult result = take_turn_and_load(turn, vault);
  if (!result.ok) return result;
  const std::string prefix = entry_key(service, "");
  account_ids.clear();
  for (const auto& item : vault["entries"].items()) {
    if (item.key().starts_with(prefix)) account_ids.push_back(item.key().substr(prefix.size()));
  }
  return KcResult{};
}

KcResult vault_remove_leftovers() {
  VaultTurn turn;
  KcResult result = turn.take();
  if (result.ok) remove_leftovers();
  return result;
}

std::vector<std::string> vault_files() {
  std::string vault = vault_path();
  std::vector<std::string> files{vault, temp_path(), key_path(), key_temp_path(), vault + ".keychain-migrated",
                                 lock_path()};
  const char* keychain = std::getenv("ORVANE_KEYCHAIN_FILE");
  if (keychain != nullptr && *keychain != '\0') files.push_back(keychain);
  return files;
}

}  // namespace orvane
