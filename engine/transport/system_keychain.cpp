#include "transport/system_keychain.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "store/base/file_io.h"

namespace orvane {
namespace {

// The file: this header line, then one line per item with the service, the
// account and the data, each as lower-case hex, separated by single spaces.
// Hex keeps any byte of a secret or a name on one line.
constexpr char kHeader[] = "orvane-keychain 1";

struct Item {
  std::string service;
  std::string account;
  std::string data;
};

std::string hex_encode(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool hex_decode(const std::string& text, std::string& out) {
  if (text.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_digit(text[i]);
    int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi << 4 | lo);
  }
  return true;
}

bool parse_item(const std::string& line, Item& item) {
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (b == std::string::npos || line.find(' ', b + 1) != std::string::npos) return false;
  return hex_decode(line.substr(0, a), item.service) &&
         hex_decode(line.substr(a + 1, b - a - 1), item.account) &&
         hex_decode(line.substr(b + 1), item.data);
}

bool parse_items(const std::string& text, std::vector<Item>& items) {
  size_t pos = text.find('\n');
  if (pos == std::string::npos || text.compare(0, pos, kHeader) != 0) return false;
  ++pos;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return false;
    Item item;
    if (!parse_item(text.substr(pos, end - pos), item)) return false;
    items.push_back(std::move(item));
    pos = end + 1;
  }
  return true;
}

OSStatus read_file(const std::string& path, std::string& out, bool& writable) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kKeychainNoSuchKeychain : kKeychainInvalid;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  writable = ok && (st.st_mode & S_IWUSR) != 0;
  char buf[8192];
  while (ok) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return ok ? 0 : kKeychainInvalid;
}

// The items of `kc` and whether it takes changes. The default keychain is
// empty and read-only.
OSStatus load_items(const SystemKeychain& kc, std::vector<Item>& items, bool& writable) {
  items.clear();
  writable = false;
  if (kc.path.empty()) return 0;
  std::string text;
  OSStatus st = read_file(kc.path, text, writable);
  if (st != 0) return st;
  return parse_items(text, items) ? 0 : kKeychainInvalid;
}

// Writes the whole keychain to a temporary file of this process and renames
// it over the keychain, so a reader sees either the old items or the new
// ones. Called with the keychain's lock held, or for a file no one else
// knows yet.
OSStatus store_items(const std::string& path, const std::vector<Item>& items) {
  std::string text = std::string(kHeader) + "\n";
  for (const Item& item : items) {
    text += hex_encode(item.service) + " " + hex_encode(item.account) + " " + hex_encode(item.data) + "\n";
  }
  std::string tmp = path + ".tmp-" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return kKeychainInvalid;
  bool ok = ::fchmod(fd, 0600) == 0 && write_all(fd, text) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return kKeychainInvalid;
  }
  sync_parent_dir(path);
  return 0;
}

// Holds the lock under which a change reads, changes and rewrites the
// keychain file: engines with vaults of their own that share one keychain
// file change it one at a time, and none writes over an item another has
// just added. The lock is taken on the file itself; a change replaces the
// file, so a waiter whose lock came on a file replaced meanwhile takes it
// again on the new one. The rename that replaces the file ends the lock
// for others; until then no one else has a temporary file, and the ones a
// killed writer left are removed.
class KeychainLock {
 public:
  KeychainLock() = default;
  KeychainLock(const KeychainLock&) = delete;
  KeychainLock& operator=(const KeychainLock&) = delete;
  ~KeychainLock() {
    if (fd_ >= 0) ::close(fd_);  // lets the lock go
  }

  OSStatus take(const std::string& path) {
    for (;;) {
      fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd_ < 0) return errno == ENOENT ? kKeychainNoSuchKeychain : kKeychainInvalid;
      struct stat held;
      struct stat now;
      if (!lock_exclusive(fd_) || ::fstat(fd_, &held) != 0) return kKeychainInvalid;
      if (::stat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino) {
        remove_temp_leftovers(path);
        return 0;
      }
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  int fd_ = -1;
};

// Loads the items of kc under its lock for a change; the default keychain
// takes none.
OSStatus load_for_change(const SystemKeychain& kc, KeychainLock& lock, std::vector<Item>& items,
                         bool& writable) {
  if (!kc.path.empty()) {
    OSStatus st = lock.take(kc.path);
    if (st != 0) return st;
  }
  return load_items(kc, items, writable);
}

std::vector<Item>::iterator find_item(std::vector<Item>& items, const std::string& service,
                                      const std::string& account) {
  for (auto it = items.begin(); it != items.end(); ++it) {
    if (it->service == service && it->account == account) return it;
  }
  return items.end();
}

}  // namespace

OSStatus system_keychain_disable_interaction() { return 0; }

OSStatus system_keychain_create(const std::string& path) {
  struct stat st;
  if (path.empty() || ::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return kKeychainParam;
  return store_items(path, {}) == 0 ? 0 : kKeychainParam;
}

OSStatus system_keychain_open(const std::string& path, SystemKeychain& out) {
  if (path.empty()) return kKeychainNoSuchKeychain;
  SystemKeychain kc{path};
  std::vector<Item> items;
  bool writable = false;
  OSStatus st = load_items(kc, items, writable);
  if (st == 0) out = kc;
  return st;
}

OSStatus system_keychain_copy_default(SystemKeychain& out) {
  out = SystemKeychain{};
  return 0;
}

OSStatus system_keychain_find(const SystemKeychain& kc, const std::string& service,
                              const std::string& account, std::string* data) {
  std::vector<Item> items;
  bool writable = false;
  OSStatus st = load_items(kc, items, writable);
  if (st != 0) return st;
  auto it = find_item(items, service, account);
  if (it == items.end()) return kKeychainItemNotFound;
  if (data != nullptr) *data = it->data;
  return 0;
}

OSStatus system_keychain_add(const SystemKeychain& kc, const std::string& service,
                             const std::string& account, const std::string& data) {
  KeychainLock lock;
  std::vector<Item> items;
  bool writable = false;
  OSStatus st = load_for_change(kc, lock, items, writable);
  if (st != 0) return st;
  if (find_item(items, service, account) != items.end()) return kKeychainDuplicateItem;
  if (!writable) return kKeychainInteractionNotAllowed;
  items.push_back(Item{service, account, data});
  return store_items(kc.path, items);
}

OSStatus system_keychain_modify(const SystemKeychain& kc, const std::string& service,
                                const std::string& account, const std::string& data) {
  KeychainLock lock;
  std::vector<Item> items;
  bool writable = false;
  OSStatus st = load_for_change(kc, lock, items, writable);
  if (st != 0) return st;
  auto it = find_item(items, service, account);
  if (it == items.end()) return kKeychainItemNotFound;
  if (!writable) return kKeychainInteractionNotAllowed;
  it->data = data;
  return store_items(kc.path, items);
}

OSStatus system_keychain_delete(const SystemKeychain& kc, const std::string& service,
                                const std::string& account) {
  KeychainLock lock;
  std::vector<Item> items;
  bool writable = false;
  OSStatus st = load_for_change(kc, lock, items, writable);
  if (st != 0) return st;
  auto it = find_item(items, service, account);
  if (it == items.end()) return kKeychainItemNotFound;
  if (!writable) return kKeychainInteractionNotAllowed;
  items.erase(it);
  return store_items(kc.path, items);
}

}  // namespace orvane
