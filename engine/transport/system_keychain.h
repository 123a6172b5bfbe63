#pragma once
// The system keychain as the vault uses it: generic-password items named by
// a service and an account, holding any bytes, with status codes in the
// keychain's own numbering.
//
// Linux has no such keychain, so this is one of our own:
// - a keychain file: a text file of our own format (mode 0600, replaced
//   atomically on every change). Each change holds a lock on the file from
//   its read to its write, so processes that share one keychain file never
//   lose each other's items. A file whose owner-write permission bit is
//   clear is read-only: its items can be read, every change is refused with
//   kKeychainInteractionNotAllowed, as a locked keychain refuses changes when
//   no prompt may be shown;
// - the default keychain: holds no items and refuses every change.

#include <cstdint>
#include <string>

namespace orvane {

// Status of a keychain call: 0 for success, else one of the codes below.
using OSStatus = int32_t;

constexpr OSStatus kKeychainParam = -50;
constexpr OSStatus kKeychainAuthFailed = -25293;
constexpr OSStatus kKeychainNoSuchKeychain = -25294;
constexpr OSStatus kKeychainInvalid = -25295;
constexpr OSStatus kKeychainDuplicateItem = -25299;
constexpr OSStatus kKeychainItemNotFound = -25300;
constexpr OSStatus kKeychainInteractionNotAllowed = -25308;
constexpr OSStatus kKeychainMissingEntitlement = -34018;

// An open keychain: the file it lives in, or the default keychain.
struct SystemKeychain {
  std::string path;  // empty for the default keychain
};

// Turns prompts off. Nothing in this keychain ever asks the user, so this
// only answers success; it keeps start-up identical on every platform.
OSStatus system_keychain_disable_interaction();

// Creates an empty keychain file at `path` (mode 0600); fails with
// kKeychainParam when the file exists or cannot be written.
OSStatus system_keychain_create(const std::string& path);

// Opens the keychain file at `path`: kKeychainNoSuchKeychain when there is
// no such file, kKeychainInvalid when it cannot be read or is not a keychain.
OSStatus system_keychain_open(const std::string& path, SystemKeychain& out);

OSStatus system_keychain_copy_default(SystemKeychain& out);

// Finds the item (service, account); its data is copied into *data when
// `data` is not null. kKeychainItemNotFound when there is none.
OSStatus system_keychain_find(const SystemKeychain& kc, const std::string& service,
                              const std::string& account, std::string* data);

// Adds an item; kKeychainDuplicateItem when (service, account) exists.
OSStatus system_keychain_add(const SystemKeychain& kc, const std::string& service,
                             const std::string& account, const std::string& data);

// Replaces the data of an existing item; kKeychainItemNotFound when absent.
OSStatus system_keychain_modify(const SystemKeychain& kc, const std::string& service,
                                const std::string& account, const std::string& data);

// Deletes an existing item; kKeychainItemNotFound when absent.
OSStatus system_keychain_delete(const SystemKeychain& kc, const std::string& service,
                                const std::string& account);

}  // namespace orvane
