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

bool hmac_sha256(const Key32& key, const unsigned char* data, size_t n, unsigned char* mac) {
  unsigned int len = 0;
  return HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data, n, mac, &len) != nullptr &&
         len == kMacLen;
}

// base64(IV || AES-256-CTR(secret) || HMAC-SHA-256(IV || ciphertext)).
bool vault_encrypt_entry(const VaultKeys& keys, const std::string& secret, std::string& value) {
  unsigned char iv[kIvLen];
  std::string ciphertext;
  if (!random_bytes(iv, sizeof iv) || !aes256_ctr(keys.enc, iv, secret, ciphertext)) return false;
  std::string blob(reinterpret_cast<const char*>(iv), sizeof iv);
  blob += ciphertext;
  unsigned char mac[kMacLen];
  if (!hmac_sha256(keys.mac, reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), mac)) return false;
  blob.append(reinterpret_cast<const char*>(mac), sizeof mac);
  value = base64_encode(blob);
  return true;
}

KcResult vault_decrypt_entry(const VaultKeys& keys, const std::string& value, std::string& secret) {
  std::string blob;
  if (!b64_decode(value, blob) || blob.size() < kIvLen + kMacLen) {
    return vault_fail("integrity check failed: stored credential is malformed");
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
  size_t signed_len = blob.size() - kMacLen;
  unsigned char mac[kMacLen];
  if (!hmac_sha256(keys.mac, bytes, signed_len, mac) || CRYPTO_memcmp(mac, bytes + signed_len, kMacLen) != 0) {
    return vault_fail(
        "integrity check failed: stored credential does not verify (vault or key file tampered with, or key "
        "mismatch)");
  }
  std::string plaintext;
  if (!aes256_ctr(keys.enc, bytes, blob.substr(kIvLen, signed_len - kIvLen), plaintext)) {
    return vault_fail("decryption failed");
  }
  secret = std::move(plaintext);
  return KcResult{};
}

// ---- the vault file --------------------------------------------------------

KcResult vault_load(json& vault, bool& existed) {
  existed = false;
  vault = json{{"entries", json::object()}, {"version", 1}};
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

KcResult vault_save(const json& vault) {
  std::string path = vault_path();
  if (!make_private_dirs(parent_dir(path))) return vault_fail("cannot create vault directory for " + path);
  std::string text = json_dump_safe(vault);
  std::string tmp = path + ".tmp";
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

KcResult master_keychain_put(const Key32& key) {
  SystemKeychain kc;
  OSStatus status = open_legacy_keychain(kc);
  if (status != 0) return kc_fail("SecKeychainOpen(vault master key)", status);
  std::string text = key_text(key);
  status = system_keychain_add(kc, kVaultMasterKeyService, kVaultMasterKeyAccount, text);
  if (status == kKeychainDuplicateItem) {
    status = system_keychain_modify(kc, kVaultMasterKeyService, kVaultMasterKeyAccount, text);
  }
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

// Moves a key file's key into the keychain once the keychain takes it and
// gives back the same bytes; until then the key file stays the key's home.
void migrate_key_file(const Key32& key) {
  if (!master_keychain_put(key).ok) return;
  Key32 stored;
  if (!master_keychain_get(stored).ok || CRYPTO_memcmp(stored.data(), key.data(), key.size()) != 0) return;
  write_migration_marker();
  std::string path = key_path();
  ::unlink(path.c_str());
  sync_parent_dir(path);
}

KcResult write_new_key_file(const Key32& key, VaultKeys& keys) {
  std::string path = key_path();
  if (!make_private_dirs(parent_dir(path))) return vault_fail("cannot create vault directory for " + path);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    // Another process made the key first: its key is the one to use.
    Key32 theirs;
    KcResult result = vault_fail("cannot create vault key file " + path + ": " + std::strerror(EEXIST));
    if (read_key_file(theirs, result) != kKeyFileFound) return result;
    return keys_from(theirs, keys);
  }
  if (fd < 0) return vault_fail("cannot create vault key file " + path + ": " + std::strerror(errno));
  bool ok = write_all(fd, key_text(key) + "\n") && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) return vault_fail("cannot write vault key file " + path);
  sync_parent_dir(path);
  return keys_from(key, keys);
}

// Called with vault_mutex held.
KcResult load_or_create_master(VaultKeys& keys) {
  Key32 key;
  if (master_keychain_get(key).ok) return keys_from(key, keys);

  KcResult file_result;
  switch (read_key_file(key, file_result)) {
    case kKeyFileError:
      return file_result;
    case kKeyFileFound:
      migrate_key_file(key);
      return keys_from(key, keys);
    default:
      break;
  }

  // A new key would make every stored entry unreadable for good.
  json vault;
  bool existed = false;
  if (vault_load(vault, existed).ok && existed && !vault["entries"].empty()) {
    return vault_fail(
        "vault contains entries but no master key was found in the OS keychain or the vault key file -- refusing "
        "to generate a replacement key (every stored credential would become unreadable)");
  }

  if (!random_bytes(key.data(), key.size())) return vault_fail("cannot generate vault master key");
  if (master_keychain_put(key).ok) return keys_from(key, keys);
  return write_new_key_file(key, keys);
}

}  // namespace

// ---- the calls -------------------------------------------------------------

void keychain_init() { init_once(); }

KcResult keychain_set(const std::string& service, const std::string& account, const std::string& secret) {
  init_once();
  if (secret.empty()) return keychain_delete(service, account);
  std::lock_guard<std::mutex> lock(vault_mutex());
  VaultKeys keys;
  KcResult result = load_or_create_master(keys);
  if (!result.ok) return result;
  json vault;
  bool existed = false;
  result = vault_load(vault, existed);
  if (!result.ok) return result;
  std::string value;
  if (!vault_encrypt_entry(keys, secret, value)) return vault_fail("encryption failed");
  vault["entries"][entry_key(service, account)] = value;
  return vault_save(vault);
}

KcResult keychain_get(const std::string& service, const std::string& account, std::string& secret) {
  init_once();
  std::lock_guard<std::mutex> lock(vault_mutex());
  json vault;
  bool existed = false;
  KcResult result = vault_load(vault, existed);
  if (!result.ok) return result;
  const std::string key = entry_key(service, account);
  json& entries = vault["entries"];

  auto entry = entries.find(key);
  if (entry != entries.end()) {
    if (!entry->is_string()) return KcResult{false, 0, "credential vault entry is corrupt (not a string)"};
    VaultKeys keys;
    result = load_or_create_master(keys);
    if (!result.ok) return result;
    return vault_decrypt_entry(keys, entry->get_ref<const std::string&>(), secret);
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
  if (load_or_create_master(keys).ok && vault_encrypt_entry(keys, legacy, value)) {
    entries[key] = value;
    if (vault_save(vault).ok) legacy_delete(service, account);
  }
  secret = std::move(legacy);
  return KcResult{};
}

KcResult keychain_delete(const std::string& service, const std::string& account) {
  init_once();
  std::lock_guard<std::mutex> lock(vault_mutex());
  json vault;
  bool existed = false;
  KcResult result = vault_load(vault, existed);
  if (!result.ok) return result;
  json& entries = vault["entries"];
  if (entries.erase(entry_key(service, account)) > 0) {
    result = vault_save(vault);
    if (!result.ok) return result;
  }
  legacy_delete(service, account);
  return KcResult{};
}

std::vector<std::string> vault_files() {
  std::string vault = vault_path();
  std::vector<std::string> files{vault, vault + ".tmp", key_path(), vault + ".keychain-migrated"};
  const char* keychain = std::getenv("ORVANE_KEYCHAIN_FILE");
  if (keychain != nullptr && *keychain != '\0') files.push_back(keychain);
  return files;
}

}  // namespace orvane
