/*
 * Exercises the credential vault through keychain_set, keychain_get and keychain_delete, with the
 * vault file and the keychain file chosen by environment variables. Secrets are kept encrypted in
 * a JSON file under a master key, which lives in the keychain or, when that refuses it, in a key
 * file beside the vault. Tests set up a state with real calls, then alter the files, modes or
 * keychain items directly and check the result code, the message and what is left on disk. The
 * helpers below decode entries and rebuild the older entry format independently of the vault's own
 * code.
 */
#include "transport/vault.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "store/base/json_util.h"
#include "store/base/text.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kMasterService[] = "com.varlo.orvane.vault";
constexpr char kMasterAccount[] = "master-key";
// Reported when an entry decodes but its MAC does not match; kMalformed is for text that cannot be
// decoded into an entry at all. The tests compare the whole message, so the two cases cannot be
// confused.
constexpr char kNotVerified[] =
    "keychain vault: integrity check failed: stored credential does not verify (vault or key file tampered with, "
    "or key mismatch)";
constexpr char kMalformed[] = "keychain vault: integrity check failed: stored credential is malformed";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A missing file gives 0, which matches none of the modes the tests expect, so such a check fails
// without a separate existence test.
unsigned mode_of(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// Collects six bits per character and emits a byte whenever eight are ready: "TWFu" leaves 4, 2
// and then 0 bits over and gives "Man". Stops at the padding. It expects well-formed text, since a
// character outside the alphabet would set every bit of acc.
std::string b64_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    // Bits already emitted are never cleared from acc; they move up and out of the unsigned value,
    // and the 0xFF mask below keeps them out of later bytes.
    acc = (acc << 6) | static_cast<unsigned>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string entry_name(const std::string& service, const std::string& account) {
  return service + '\x1f' + account;
}

std::string sha256(const std::string& bytes) {
  unsigned char out[32];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// An entry as releases before names were bound wrote it, under the master
// key whose base64 text is master: IV, AES-256-CTR ciphertext, and the MAC
// of IV and ciphertext alone.
std::string unbound_entry(const std::string& master, const std::string& secret) {
  const std::string key = b64_decode(master);
  // Encryption and authentication each get their own key, the hash of the 32 raw master bytes
  // followed by a different label. The labels must stay exactly as they are, or the entries made
  // here would not verify.
  const std::string enc = sha256(key + "orvane-vault-enc-v1");
  const std::string mac_key = sha256(key + "orvane-vault-mac-v1");
  std::string blob(16, '\0');
  // A fixed IV, bytes 0x40 to 0x4f, makes the entry the same on each run. The vault itself draws a
  // fresh one for each write, as SetGetDeleteRoundTrip checks.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(0x40 + i);
  std::string ciphertext(secret.size(), '\0');
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, reinterpret_cast<const unsigned char*>(enc.data()),
                     reinterpret_cast<const unsigned char*>(blob.data()));
  // CTR mode adds no padding, so the ciphertext is as long as the secret and no final block has to
  // be fetched.
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(ciphertext.data()), &len,
                    reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()));
  EVP_CIPHER_CTX_free(ctx);
  blob += ciphertext;
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The MAC is taken while blob holds just IV and ciphertext, and appended afterwards. For the 7
  // bytes of "old-one" the entry is 16 + 7 + 32 = 55 bytes before base64.
  HMAC(EVP_sha256(), mac_key.data(), static_cast<int>(mac_key.size()),
       reinterpret_cast<const unsigned char*>(blob.data()), blob.size(), mac, &mac_len);
  blob.append(reinterpret_cast<const char*>(mac), mac_len);
  return base64_encode(blob);
}

// Every test gets its own vault (in a directory the vault has to create)
// and its own keychain file.
class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orvane-vault-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The two directories above the vault file are deliberately not created here. A test that
    // writes the vault file by hand before any keychain_set must create them first.
    vault_ = dir_ + "/state/orvane/credentials.vault";
    keychain_ = dir_ + "/login.keychain";
    setenv("ORVANE_VAULT_FILE", vault_.c_str(), 1);
    setenv("ORVANE_KEYCHAIN_FILE", keychain_.c_str(), 1);
    ASSERT_EQ(system_keychain_create(keychain_), 0);
    ASSERT_EQ(system_keychain_open(keychain_, kc_), 0);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so both variables are cleared lest a later
    // test open files in a directory that is gone.
    unsetenv("ORVANE_VAULT_FILE");
    unsetenv("ORVANE_KEYCHAIN_FILE");
    fs::remove_all(dir_);
  }

  // The refusal to make a new master key: the vault is in the state why
  // says, and the key is missing.
  std::string no_key_refusal(const std::string& why) const {
    return "keychain vault: vault " + vault_ + " " + why + " but no master key was found in keychain file " +
           keychain_ + " or the vault key file " + vault_ +
           ".key -- refusing to generate a replacement key (every stored credential would become unreadable)";
  }
  // The name a save uses for its temporary file. Tests occupy it with a directory or a symlink to
  // make saves fail at a known point.
  std::string temp_file() const { return vault_ + ".tmp-" + std::to_string(getpid()); }

  json vault_json() const { return json::parse(read_file(vault_)); }
  // Writes the JSON straight to the file, past the vault's checks, which is how tests plant
  // damaged, swapped or older entries.
  void write_vault(const json& j) const { write_file(vault_, j.dump()); }

  std::string entry(const std::string& service, const std::string& account) const {
    return vault_json()["entries"][entry_name(service, account)].get<std::string>();
  }

  // The base64 text of the master key as the keychain holds it, or "" when the item cannot be
  // found. It reads through the fixture's own handle, so it shows what the vault code really
  // stored.
  std::string master_item() const {
    std::string data;
    return system_keychain_find(kc_, kMasterService, kMasterAccount, &data) == 0 ? data : "";
  }

  // Starts from a marker value, so a failed read that changed the caller's string would show. Pass
  // result to see the status as well.
  std::string get(const std::string& service, const std::string& account, KcResult* result = nullptr) const {
    std::string secret = "<untouched>";
    KcResult r = keychain_get(service, account, secret);
    if (result != nullptr) *result = r;
    return secret;
  }

  std::string dir_;
  std::string vault_;
  std::string keychain_;
  SystemKeychain kc_;
};

TEST_F(VaultTest, SetGetDeleteRoundTrip) {
  keychain_init();
  // The literal has 12 characters, so a length of 13 takes in its terminating NUL too: a zero byte
  // must survive both inside the secret and at its end.
  const std::string binary("pa\0ss\xff\n word", 13);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  ASSERT_TRUE(keychain_set("orvane.refresh", "acc-1", binary).ok);

  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
  EXPECT_EQ(get("orvane.refresh", "acc-1"), binary);

  // The first set made the master key in the keychain: base64 of 32 bytes.
  EXPECT_EQ(master_item().size(), 44u);
  EXPECT_EQ(b64_decode(master_item()).size(), 32u);
  EXPECT_FALSE(fs::exists(vault_ + ".key"));

  const std::string text = read_file(vault_);
  EXPECT_THAT(text, HasSubstr("\"orvane.password\\u001facc-1\""));
  EXPECT_EQ(text.back(), '}') << "compact, no trailing newline";
  json j = json::parse(text);
  EXPECT_EQ(j["version"], 2);
  ASSERT_EQ(j["entries"].size(), 2u);
  // An entry is a 16-byte IV, the ciphertext and a 32-byte MAC, so it is 48 bytes longer than its
  // secret. The name is covered by the MAC but not stored inside the value.
  EXPECT_EQ(b64_decode(entry("orvane.password", "acc-1")).size(), 48u + 7u);
  EXPECT_EQ(b64_decode(entry("orvane.refresh", "acc-1")).size(), 48u + binary.size());
  EXPECT_EQ(text.find("hunter2"), std::string::npos);

  EXPECT_EQ(mode_of(vault_), 0600u);
  EXPECT_EQ(mode_of(dir_ + "/state"), 0700u);
  EXPECT_EQ(mode_of(dir_ + "/state/orvane"), 0700u);
  EXPECT_FALSE(fs::exists(temp_file()));

  // Replacing with the same secret draws a fresh IV.
  const std::string before = entry("orvane.password", "acc-1");
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  EXPECT_NE(entry("orvane.password", "acc-1"), before);
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");

  // An empty secret deletes; so does keychain_delete; deleting twice is fine.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "").ok);
  KcResult r;
  // With no entry in the vault, the read goes on to look for an item from an earlier release in
  // the keychain, which is why the error carries the keychain's own code and wording.
  EXPECT_EQ(get("orvane.password", "acc-1", &r), "<untouched>");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, -25300);
  EXPECT_EQ(r.message, "SecKeychainFindGenericPassword failed: errSecItemNotFound (-25300)");
  ASSERT_TRUE(keychain_delete("orvane.refresh", "acc-1").ok);
  EXPECT_TRUE(keychain_delete("orvane.refresh", "acc-1").ok);
  // Deleting the last entry leaves the file in place with an empty entries object, a state that
  // later calls accept.
  EXPECT_TRUE(vault_json()["entries"].empty());
}

TEST_F(VaultTest, TamperedEntriesFailAloneAndCanBeReplaced) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", "other").ok);
  const std::string good = entry("orvane.password", "acc-1");
  const std::string blob = b64_decode(good);
  ASSERT_EQ(blob.size(), 55u);

  // A flipped byte in the IV, the ciphertext and the MAC.
  for (size_t at : {size_t{0}, size_t{15}, size_t{16}, size_t{22}, size_t{23}, size_t{54}}) {
    std::string flipped = blob;
    flipped[at] ^= 0x01;
    json j = vault_json();
    j["entries"][entry_name("orvane.password", "acc-1")] = base64_encode(flipped);
    write_vault(j);
    KcResult r;
    EXPECT_EQ(get("orvane.password", "acc-1", &r), "<untouched>") << at;
    EXPECT_EQ(r.code, 1) << at;
    EXPECT_EQ(r.message, kNotVerified) << at;
  }

  struct Case {
    std::string value;
    const char* why;
  };
  // 63 base64 characters hold 63 * 6 = 378 bits, or 47 whole bytes, one fewer than the IV and MAC
  // need even for an empty secret. The last two cases keep the length and spoil a single
  // character.
  const Case malformed[] = {
      {good.substr(0, 63), "cut below 48 bytes"},
      {"", "empty"},
      {good.substr(0, 10) + "*" + good.substr(11), "outside the alphabet"},
      {good.substr(0, 10) + " " + good.substr(11), "blank inside"},
  };
  for (const Case& c : malformed) {
    json j = vault_json();
    j["entries"][entry_name("orvane.password", "acc-1")] = c.value;
    write_vault(j);
    KcResult r;
    get("orvane.password", "acc-1", &r);
    EXPECT_EQ(r.code, 1) << c.why;
    EXPECT_EQ(r.message, kMalformed) << c.why;
  }

  EXPECT_EQ(get("orvane.password", "acc-2"), "other");
  // A write is refused when the key reads none of the entries. Here acc-2 still verifies, which
  // shows the key is the right one, so the damaged entry can be replaced.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "again").ok);
  EXPECT_EQ(get("orvane.password", "acc-1"), "again");
}

// Each entry's MAC covers its name: values moved under other names in the
// file are refused, and each still reads under its own.
TEST_F(VaultTest, EntriesSwappedInTheFileDoNotVerify) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "first").ok);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", "second").ok);
  ASSERT_TRUE(keychain_set("orvane.refresh", "acc-1", "third").ok);
  const json before = vault_json();
  json swapped = before;
  auto& entries = swapped["entries"];
  std::swap(entries[entry_name("orvane.password", "acc-1")], entries[entry_name("orvane.password", "acc-2")]);
  // A copy rather than a swap: orvane.access had no entry before, so this covers a value planted
  // under a new name as well as two exchanged ones.
  entries[entry_name("orvane.access", "acc-1")] = entries[entry_name("orvane.refresh", "acc-1")];
  write_vault(swapped);
  for (const auto& [service, account] : {std::pair{"orvane.password", "acc-1"}, {"orvane.password", "acc-2"},
                                         {"orvane.access", "acc-1"}}) {
    KcResult r;
    EXPECT_EQ(get(service, account, &r), "<untouched>") << service << " " << account;
    EXPECT_EQ(r.message, kNotVerified) << service << " " << account;
  }
  // Putting the original JSON back makes the entries readable again, so the failed reads above
  // changed neither the key nor anything else the entries depend on.
  write_vault(before);
  EXPECT_EQ(get("orvane.password", "acc-2"), "second");
}

// A file written before names were bound reads as it was written; its next
// write binds every entry it can read, and from then on the file is read
// in the bound form only.
TEST_F(VaultTest, OlderFileReadsAsWrittenAndIsBoundAtItsNextWrite) {
  // This set is here to have the master key made. Its own entry disappears when the whole file is
  // replaced below.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-0", "made-the-key").ok);
  const std::string master = master_item();
  ASSERT_EQ(master.size(), 44u);
  write_vault(json{{"version", 1},
                   {"entries", {{entry_name("orvane.password", "acc-1"), unbound_entry(master, "old-one")},
                                {entry_name("orvane.password", "acc-2"), unbound_entry(master, "old-two")}}}});
  EXPECT_EQ(get("orvane.password", "acc-1"), "old-one");

  // The write is for a different entry on purpose: the two old ones must be converted along with
  // it, since version 2 promises that every entry is in the bound form.
  ASSERT_TRUE(keychain_set("orvane.refresh", "acc-1", "new").ok);
  const json bound = vault_json();
  EXPECT_EQ(bound["version"], 2);
  EXPECT_EQ(get("orvane.password", "acc-1"), "old-one");
  EXPECT_EQ(get("orvane.password", "acc-2"), "old-two");
  EXPECT_EQ(get("orvane.refresh", "acc-1"), "new");

  // In the old form this swap would go unnoticed, because the MAC covered no name. The refusal
  // shows that the entries really were rewritten, not just the version number.
  json swapped = bound;
  std::swap(swapped["entries"][entry_name("orvane.password", "acc-1")],
            swapped["entries"][entry_name("orvane.password", "acc-2")]);
  write_vault(swapped);
  KcResult r;
  get("orvane.password", "acc-1", &r);
  EXPECT_EQ(r.message, kNotVerified);
}

// A master key that reads none of the vault's entries is not the one that
// wrote them: writing under it would leave entries under two keys.
TEST_F(VaultTest, AKeyThatReadsNoEntryWritesNothing) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "first").ok);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", "second").ok);
  const std::string master = master_item();
  // 32 bytes of 'k' make a well-formed key, so this is not the corrupt-key case: the key loads and
  // then fails to verify any entry.
  ASSERT_EQ(system_keychain_modify(kc_, kMasterService, kMasterAccount, base64_encode(std::string(32, 'k'))), 0);
  const std::string before = read_file(vault_);

  const std::string refusal = "keychain vault: vault " + vault_ + " holds entries that the master key from keychain file " +
                              keychain_ + " cannot read -- refusing to write to it (the key that wrote them is "
                              "missing: check the vault key file " + vault_ + ".key and ORVANE_KEYCHAIN_FILE)";
  // Replacing an existing entry and adding a new one are both refused. Allowing either would put
  // an entry under the wrong key beside ones it cannot read.
  for (const char* account : {"acc-1", "acc-3"}) {
    KcResult r = keychain_set("orvane.password", account, "other");
    EXPECT_EQ(r.code, 1) << account;
    EXPECT_EQ(r.message, refusal) << account;
  }
  EXPECT_EQ(read_file(vault_), before);

  // With the right key back, writing works again and the old entry still reads, so the refusals
  // cost nothing.
  ASSERT_EQ(system_keychain_modify(kc_, kMasterService, kMasterAccount, master), 0);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-3", "third").ok);
  EXPECT_EQ(get("orvane.password", "acc-1"), "first");
  EXPECT_EQ(get("orvane.password", "acc-3"), "third");
}

// With the key missing and a vault that cannot be read, whatever the vault
// holds would be lost to a new key: none is made.
TEST_F(VaultTest, MissingKeyAndUnreadableVaultMakeNoKey) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "first").ok);
  ASSERT_EQ(system_keychain_delete(kc_, kMasterService, kMasterAccount), 0);
  // JSON cut off in the middle of a name. Whether entries existed can no longer be told, so the
  // vault must be treated as if it held some.
  write_file(vault_, "{\"entries\":{\"orvane.password");

  KcResult r = keychain_set("orvane.password", "acc-2", "second");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, no_key_refusal("cannot be read"));
  EXPECT_EQ(master_item(), "");
  EXPECT_FALSE(fs::exists(vault_ + ".key"));
  EXPECT_EQ(read_file(vault_), "{\"entries\":{\"orvane.password");
}

TEST_F(VaultTest, NonStringEntryIsCorrupt) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  json j = vault_json();
  j["entries"][entry_name("orvane.password", "acc-1")] = 42;
  write_vault(j);
  KcResult r;
  EXPECT_EQ(get("orvane.password", "acc-1", &r), "<untouched>");
  EXPECT_FALSE(r.ok);
  // Code 0 sets this apart from the integrity failures, which use 1: the JSON is valid, but the
  // value is not text that could be decoded.
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, "credential vault entry is corrupt (not a string)");
}

TEST_F(VaultTest, CorruptVaultFileFailsEveryCallAndIsNeverOverwritten) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  struct Case {
    const char* text;
    const char* message_start;
  };
  // The first three texts are valid JSON without an entries object, the last three do not parse:
  // one is cut short, one is empty and one has a trailing comment. The parser's own wording may
  // follow the prefix, so only the start of the message is compared.
  const Case cases[] = {
      {"[]", "keychain vault: vault file is corrupt: missing entries object"},
      {"{\"entries\":[]}", "keychain vault: vault file is corrupt: missing entries object"},
      {"{\"version\":1}", "keychain vault: vault file is corrupt: missing entries object"},
      {"{\"entries\":{}", "keychain vault: vault file is corrupt: "},
      {"", "keychain vault: vault file is corrupt: "},
      {"{\"entries\":{}} // note", "keychain vault: vault file is corrupt: "},
  };
  for (const Case& c : cases) {
    write_file(vault_, c.text);
    std::string secret;
    // The three calls run in this order while the list is built, before the loop body starts. The
    // check after the loop therefore shows that neither the set nor the delete rewrote the file.
    for (const KcResult& r : {keychain_set("orvane.password", "acc-1", "new"), keychain_get("orvane.password", "acc-1", secret),
                              keychain_delete("orvane.password", "acc-1")}) {
      EXPECT_FALSE(r.ok) << c.text;
      EXPECT_EQ(r.code, 1) << c.text;
      EXPECT_THAT(r.message, StartsWith(c.message_start)) << c.text;
    }
    EXPECT_EQ(read_file(vault_), c.text);
  }
}

TEST_F(VaultTest, UnknownTopLevelMembersAreKept) {
  ASSERT_TRUE(fs::create_directories(fs::path(vault_).parent_path()));
  // No master key exists yet, but the entries object is empty, so making one loses nothing and the
  // set below goes through. The refusal applies only once there are entries to lose.
  write_file(vault_, R"({"entries":{},"note":{"kept":[1,2]},"version":1})");
  ASSERT_TRUE(keychain_set("orvane.access", "acc-1", "token").ok);
  EXPECT_EQ(vault_json()["note"], json::parse(R"({"kept":[1,2]})"));
}

TEST_F(VaultTest, MissingMasterKeyWithEntriesIsNeverReplaced) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  const std::string master = master_item();
  ASSERT_EQ(system_keychain_delete(kc_, kMasterService, kMasterAccount), 0);
  const std::string vault_before = read_file(vault_);

  KcResult r = keychain_set("orvane.password", "acc-2", "other");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, no_key_refusal("contains entries"));
  // Reading is refused with the same message as writing. A fresh key could not decrypt the entry
  // anyway, so making one for a read would only hide the real cause.
  EXPECT_EQ(get("orvane.password", "acc-1", &r), "<untouched>");
  EXPECT_EQ(r.message, no_key_refusal("contains entries"));

  EXPECT_EQ(read_file(vault_), vault_before);
  EXPECT_EQ(master_item(), "");
  EXPECT_FALSE(fs::exists(vault_ + ".key"));

  // Restoring the saved item is enough to read the old entry, which is what leaving the vault and
  // key alone was for.
  ASSERT_EQ(system_keychain_add(kc_, kMasterService, kMasterAccount, master), 0);
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
}

TEST_F(VaultTest, CorruptMasterItemWithEntriesIsRefusedToo) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  // An item that does not decode to a key counts as missing, but it is left as it is rather than
  // overwritten, so whatever it holds can still be examined.
  ASSERT_EQ(system_keychain_modify(kc_, kMasterService, kMasterAccount, "not a key"), 0);
  KcResult r;
  get("orvane.password", "acc-1", &r);
  EXPECT_EQ(r.message, no_key_refusal("contains entries"));
  EXPECT_EQ(master_item(), "not a key");
}

TEST_F(VaultTest, KeyFileWhileKeychainRefusesThenCopiedIntoItAndKept) {
  // Mode 0400 keeps the keychain readable but refuses changes, so the new master key cannot be
  // added there and goes to the key file.
  ASSERT_EQ(chmod(keychain_.c_str(), 0400), 0);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);

  const std::string key_path = vault_ + ".key";
  const std::string key_text = read_file(key_path);
  ASSERT_EQ(key_text.size(), 45u);
  EXPECT_EQ(key_text.back(), '\n');
  EXPECT_EQ(b64_decode(key_text.substr(0, 44)).size(), 32u);
  EXPECT_EQ(mode_of(key_path), 0600u);
  EXPECT_EQ(master_item(), "");
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
  EXPECT_TRUE(fs::exists(key_path)) << "the keychain still refuses";

  ASSERT_EQ(chmod(keychain_.c_str(), 0600), 0);
  // A plain read is enough to copy the key into the keychain once it accepts changes; no write to
  // the vault is needed.
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
  EXPECT_EQ(master_item(), key_text.substr(0, 44));
  // The key file may be the only copy a run without this keychain finds.
  EXPECT_EQ(read_file(key_path), key_text);
  const std::string marker = read_file(vault_ + ".keychain-migrated");
  EXPECT_THAT(marker, StartsWith("vault master key migrated from key file to OS keychain item "
                                 "com.varlo.orvane.vault/master-key at "));
  // The 21 characters after the fixed text include the closing newline. The length is checked
  // instead of the text because that part differs from run to run.
  EXPECT_EQ(marker.size(), std::string("vault master key migrated from key file to OS keychain item "
                                       "com.varlo.orvane.vault/master-key at ")
                                   .size() +
                               21);
  EXPECT_EQ(marker.back(), '\n');
  EXPECT_EQ(mode_of(vault_ + ".keychain-migrated"), 0600u);

  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", "other").ok);
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
  EXPECT_EQ(get("orvane.password", "acc-2"), "other");

  // Without a named keychain the default one is used, which is empty and refuses changes, so the
  // key must come from the key file. It is the same key as in the keychain, so entries written
  // either way can be read the other way.
  unsetenv("ORVANE_KEYCHAIN_FILE");
  EXPECT_EQ(get("orvane.password", "acc-2"), "other");
  ASSERT_TRUE(keychain_set("orvane.password", "acc-3", "third").ok);
  setenv("ORVANE_KEYCHAIN_FILE", keychain_.c_str(), 1);
  EXPECT_EQ(get("orvane.password", "acc-3"), "third");
}

TEST_F(VaultTest, KeyFileContents) {
  ASSERT_EQ(chmod(keychain_.c_str(), 0400), 0);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  const std::string key_path = vault_ + ".key";
  const std::string key = read_file(key_path).substr(0, 44);

  // Blanks and line breaks anywhere are ignored.
  write_file(key_path, " " + key.substr(0, 20) + "\r\n\t" + key.substr(20) + "\n\n");
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");

  // An empty file, text outside the alphabet, 40 characters that decode to 30 bytes, and 44
  // characters without padding that decode to 33. A length of 44 characters alone therefore does
  // not make a key; exactly 32 bytes do.
  const std::string corrupt[] = {"", "not base64!\n", key.substr(0, 40) + "\n", std::string(44, 'A') + "\n"};
  for (const std::string& text : corrupt) {
    write_file(key_path, text);
    const std::string vault_before = read_file(vault_);
    for (const KcResult& r : {keychain_set("orvane.password", "acc-2", "x"), [&] {
                                KcResult g;
                                get("orvane.password", "acc-1", &g);
                                return g;
                              }()}) {
      EXPECT_EQ(r.code, 1) << text;
      EXPECT_EQ(r.message, "keychain vault: vault key file is corrupt (expected 32 bytes)") << text;
    }
    // A corrupt key file is neither repaired nor replaced, even by a set, because the entries in
    // the vault may depend on what it held.
    EXPECT_EQ(read_file(key_path), text);
    EXPECT_EQ(read_file(vault_), vault_before);
  }
}

// A key file cut short by a full disk would be read as corrupt by every
// later call; the file size limit cuts the write as a full disk does.
TEST_F(VaultTest, KeyFileWriteThatFailsLeavesNoKeyFile) {
  ASSERT_EQ(chmod(keychain_.c_str(), 0400), 0);
  const std::string key_path = vault_ + ".key";
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct sigaction ignore {}, old_action {};
  // Writing past the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the vault code can handle.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &old_action), 0);
  struct rlimit tiny = before;
  // Ten bytes are too few for the 45-byte key file. Only the soft limit is lowered, so it can be
  // raised again afterwards without privileges.
  tiny.rlim_cur = 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tiny), 0);
  KcResult r = keychain_set("orvane.password", "acc-1", "hunter2");
  // The limit holds for the whole process, so it is lifted right after the one call under test,
  // before the result is checked.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  sigaction(SIGXFSZ, &old_action, nullptr);

  EXPECT_EQ(r.message, "keychain vault: cannot write vault key file " + key_path);
  EXPECT_FALSE(fs::exists(key_path));
  EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(vault_).parent_path()), fs::directory_iterator()), 1)
      << "only the lock file is left";

  // The same call succeeds once there is room, so the failed attempt left nothing behind that a
  // later one would trip over.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
  EXPECT_EQ(read_file(key_path).size(), 45u);
}

TEST_F(VaultTest, EarlierReleaseItemMovesIntoTheVault) {
  ASSERT_EQ(system_keychain_add(kc_, "orvane.password", "acc-1", "legacy-pw"), 0);
  EXPECT_EQ(get("orvane.password", "acc-1"), "legacy-pw");
  // The read moves the item: it is now an entry in the vault and gone from the keychain, so the
  // last read below can only be served by the vault.
  EXPECT_EQ(system_keychain_find(kc_, "orvane.password", "acc-1", nullptr), -25300);
  EXPECT_EQ(b64_decode(entry("orvane.password", "acc-1")).size(), 48u + 9u);
  EXPECT_EQ(get("orvane.password", "acc-1"), "legacy-pw");
}

TEST_F(VaultTest, EarlierReleaseItemStaysWhenTheVaultCannotTakeIt) {
  ASSERT_EQ(system_keychain_add(kc_, "orvane.password", "acc-1", "legacy-pw"), 0);
  // A directory under the temporary file's name cannot be opened for writing, so the save fails
  // while the vault's own directory stays usable.
  ASSERT_TRUE(fs::create_directories(temp_file()));  // every save fails

  EXPECT_EQ(get("orvane.password", "acc-1"), "legacy-pw");
  // The keychain item may be removed only after the vault is saved. Removed earlier, the sole copy
  // would be lost here; as it is, the read still succeeds and the next one tries the move again.
  EXPECT_EQ(system_keychain_find(kc_, "orvane.password", "acc-1", nullptr), 0);
  EXPECT_FALSE(fs::exists(vault_));

  fs::remove(temp_file());
  EXPECT_EQ(get("orvane.password", "acc-1"), "legacy-pw");
  EXPECT_EQ(system_keychain_find(kc_, "orvane.password", "acc-1", nullptr), -25300);
}

TEST_F(VaultTest, DeleteRemovesEarlierReleaseItem) {
  ASSERT_EQ(system_keychain_add(kc_, "orvane.refresh", "acc-1", "old-token"), 0);
  // A delete covers the keychain as well as the vault. If the old item stayed, the next read would
  // find it and bring the credential back into the vault.
  EXPECT_TRUE(keychain_delete("orvane.refresh", "acc-1").ok);
  EXPECT_EQ(system_keychain_find(kc_, "orvane.refresh", "acc-1", nullptr), -25300);
  EXPECT_FALSE(fs::exists(vault_)) << "nothing to save when the vault held nothing";
}

TEST_F(VaultTest, FailedSaveKeepsThePreviousVault) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  const std::string before = read_file(vault_);
  ASSERT_TRUE(fs::create_directories(temp_file()));

  KcResult r = keychain_set("orvane.password", "acc-1", "changed");
  EXPECT_EQ(r.code, 1);
  EXPECT_THAT(r.message, StartsWith("keychain vault: cannot open vault temp file: "));
  r = keychain_delete("orvane.password", "acc-1");
  EXPECT_THAT(r.message, StartsWith("keychain vault: cannot open vault temp file: "));
  // The new text goes to the temporary file first, so a failure there leaves the vault file byte
  // for byte as it was, for a set and for a delete alike.
  EXPECT_EQ(read_file(vault_), before);
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
}

TEST_F(VaultTest, SymlinkedTempFileIsNotFollowed) {
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  const std::string victim = dir_ + "/victim";
  write_file(victim, "precious");
  // Opened in the ordinary way, this link would send the new vault text into the victim file. The
  // save must fail at the open instead.
  fs::create_symlink(victim, temp_file());

  KcResult r = keychain_set("orvane.password", "acc-1", "changed");
  EXPECT_THAT(r.message, StartsWith("keychain vault: cannot open vault temp file: "));
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
}

TEST_F(VaultTest, KeyFileSlotTakenByADanglingLinkFails) {
  ASSERT_EQ(chmod(keychain_.c_str(), 0400), 0);
  ASSERT_TRUE(fs::create_directories(fs::path(vault_).parent_path()));
  // The link points to nothing, so a check that follows links would call the path free. Creating
  // the file must still fail, which is why the message ends in "File exists".
  fs::create_symlink(dir_ + "/nowhere", vault_ + ".key");

  KcResult r = keychain_set("orvane.password", "acc-1", "hunter2");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, "keychain vault: cannot create vault key file " + vault_ + ".key: File exists");
  // Without a stored master key no entry may be written, since nothing could decrypt it later.
  EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(VaultTest, NamedKeychainThatCannotOpenHasNoFallback) {
  setenv("ORVANE_KEYCHAIN_FILE", (dir_ + "/missing.keychain").c_str(), 1);
  KcResult r;
  EXPECT_EQ(get("orvane.password", "acc-1", &r), "<untouched>");
  // The code for a missing keychain file, not -25300 for a missing item: the named file is not
  // quietly replaced by the default keychain, where the lookup would report that nothing was
  // found.
  EXPECT_EQ(r.code, -25294);
  EXPECT_EQ(r.message,
            "legacy credential unreadable: SecKeychainOpen failed: errSecNoSuchKeychain (-25294) (credential "
            "stored by an earlier build; the OS will not release it to this build without authorization -- "
            "re-enter the credential)");

  write_file(dir_ + "/broken.keychain", "garbage");
  setenv("ORVANE_KEYCHAIN_FILE", (dir_ + "/broken.keychain").c_str(), 1);
  get("orvane.password", "acc-1", &r);
  EXPECT_EQ(r.code, -25295);

  // The master key then lives in the key file.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", "hunter2").ok);
  // A set needs only somewhere to keep the master key, so the broken keychain that stops the
  // lookup above does not stop this one.
  EXPECT_TRUE(fs::exists(vault_ + ".key"));
  EXPECT_EQ(get("orvane.password", "acc-1"), "hunter2");
}

TEST_F(VaultTest, WithoutKeychainFileTheDefaultKeychainLeavesTheKeyInTheKeyFile) {
  unsetenv("ORVANE_KEYCHAIN_FILE");
  unsetenv("ORVANE_VAULT_FILE");
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home != nullptr ? old_home : "";
  // With neither variable set, the vault goes to .orvane under HOME. Pointing HOME at the test
  // directory keeps the test away from the user's real vault.
  setenv("HOME", dir_.c_str(), 1);

  KcResult r;
  get("orvane.password", "acc-1", &r);
  EXPECT_EQ(r.code, -25300);
  const KcResult set = keychain_set("orvane.password", "acc-1", "hunter2");
  std::string secret;
  const KcResult got = keychain_get("orvane.password", "acc-1", secret);

  // HOME is restored before the assertions, because a failing ASSERT returns at once and would
  // leave the changed value to the tests that follow.
  if (old_home != nullptr) setenv("HOME", saved_home.c_str(), 1);
  ASSERT_TRUE(set.ok) << set.message;
  ASSERT_TRUE(got.ok) << got.message;
  EXPECT_EQ(secret, "hunter2");
  EXPECT_TRUE(fs::exists(dir_ + "/.orvane/credentials.vault"));
  EXPECT_TRUE(fs::exists(dir_ + "/.orvane/credentials.vault.key"));
  EXPECT_EQ(mode_of(dir_ + "/.orvane"), 0700u);
}

TEST_F(VaultTest, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> threads;
  // No vault or master key exists when the threads start, so they also race to create both. The
  // temporary file is named by process and not by thread, so saves that overlapped would collide
  // on one path.
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 4; ++i) {
        const std::string id = "acc-" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(keychain_set("orvane.password", id, "pw-" + id).ok);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // 6 threads times 4 entries. A write based on a copy read before another thread's save would
  // leave fewer than 24.
  EXPECT_EQ(vault_json()["entries"].size(), 24u);
  EXPECT_EQ(get("orvane.password", "acc-5-3"), "pw-acc-5-3");
}

std::string hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Taking the bytes as unsigned matters: a negative char shifted right would index before the
  // start of kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

TEST_F(VaultTest, SecretsNeverLeaveTheVault) {
  const std::string secrets[] = {"S3cret-Password-1", "S3cret-Legacy-2", "S3cret-KeyFile-3"};
  ::testing::internal::CaptureStderr();
  // The three secrets take different routes: a plain set, an item moved over from the keychain,
  // and a set whose master key goes to a key file because the named keychain is missing.
  ASSERT_TRUE(keychain_set("orvane.password", "acc-1", secrets[0]).ok);
  ASSERT_EQ(system_keychain_add(kc_, "orvane.refresh", "acc-1", secrets[1]), 0);
  EXPECT_EQ(get("orvane.refresh", "acc-1"), secrets[1]);

  setenv("ORVANE_VAULT_FILE", (dir_ + "/second.vault").c_str(), 1);
  setenv("ORVANE_KEYCHAIN_FILE", (dir_ + "/missing.keychain").c_str(), 1);
  ASSERT_TRUE(keychain_set("orvane.password", "acc-2", secrets[2]).ok);
  EXPECT_EQ(get("orvane.password", "acc-2"), secrets[2]);
  // A vault that does not parse makes the next set fail, so the error path, the likeliest place to
  // print its arguments, is covered by the captured output too.
  write_file(dir_ + "/second.vault", "{\"entries\":{}");
  EXPECT_FALSE(keychain_set("orvane.password", "acc-2", secrets[2]).ok);
  const std::string err = ::testing::internal::GetCapturedStderr();

  for (const std::string& secret : secrets) {
    EXPECT_EQ(err.find(secret), std::string::npos);
    // The walk includes the keychain file, which held the second secret until the read moved it.
    // Its records are hex text, so a leftover would show only in the hex search below, not in the
    // plain one.
    for (const auto& f : fs::recursive_directory_iterator(dir_)) {
      if (!f.is_regular_file()) continue;
      const std::string text = read_file(f.path().string());
      EXPECT_EQ(text.find(secret), std::string::npos) << f.path();
      EXPECT_EQ(text.find(hex(secret)), std::string::npos) << f.path();
    }
  }
}

}  // namespace
}  // namespace orvane
