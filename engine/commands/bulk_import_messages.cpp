// bulk_import_messages: one batch of messages the client has parsed
// already, into one declared folder. The batch's rows are written in one
// transaction; the attachment files, read from the paths the entries name,
// are landed after it, so the store is never held while files are read.

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands/arg_reader.h"
#include "commands/bulk_import.h"
#include "commands/import_file.h"
#include "commands/store_writes.h"
#include "message/attachment_files.h"
#include "message/header_text.h"
#include "store/attachment_paths.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"

namespace orvane {

namespace {

constexpr size_t kMaxBatchMessages = 500;
constexpr size_t kMaxBatchBytes = 33554432;
// Derived UIDs run from -kDerivedUidRange to -1.
constexpr uint64_t kDerivedUidRange = 9000000000000ULL;

// FNV-1a, 64-bit. Imported messages carry UIDs derived from it, so it must
// never change: a changed hash would make every message imported earlier
// look new.
uint64_t identity_hash(const std::string& key) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// A member of an entry, or null when absent.
const json& member(const json& entry, const char* key) {
  static const json none;
  auto it = entry.find(key);
  return it != entry.end() ? *it : none;
}

// The entry's header texts are decoded as a sync decodes a message's: an
// encoded word stored as it came would show raw and never match a search.
Message message_from_entry(const json& e, const std::string& account_id,
                           const std::string& folder) {
  Message m;
  m.account_id = account_id;
  m.folder_path = folder;
  m.origin = MessageOrigin::import;
  m.subject = decode_rfc2047(js_value(e, "subject", ""));
  m.from = decode_rfc2047(js_value(e, "from", ""));
  m.to = decode_rfc2047(join_address_list(member(e, "to")));
  m.cc = decode_rfc2047(join_address_list(member(e, "cc")));
  m.message_id = js_value(e, "message_id", "");
  m.references = js_value(e, "references", "");
  m.in_reply_to = js_value(e, "in_reply_to", "");
  m.reply_to = decode_rfc2047(js_value(e, "reply_to", ""));
  m.body_text = js_value(e, "body_text", "");
  m.body_html = js_value(e, "body_html", "");
  m.auth_results = js_value(e, "authentication_results", "");
  m.date_iso = js_value<std::string>(e, "date_iso", js_value(e, "date", ""));
  if (m.date_iso.empty()) m.date_iso = now_iso();
  const json& flags = member(e, "flags");
  m.seen = js_value<bool>(flags, "seen", js_value<bool>(e, "seen", false));
  m.flagged = js_value<bool>(flags, "flagged", false);
  m.answered = js_value<bool>(flags, "answered", false);
  m.draft = js_value<bool>(flags, "draft", false);
  return m;
}

// The mistake of a message entry that is no object or holds a value of the
// wrong type; empty for none.
std::string entry_mistake(const json& e) {
  ArgReader in(e, "message entry");
  for (const char* key : {"subject", "from", "message_id", "references", "in_reply_to", "reply_to",
                          "body_text", "body_html", "authentication_results", "date_iso", "date"})
    in.text(key);
  in.text_or_texts("to");
  in.text_or_texts("cc");
  in.flag("seen", false);
  ArgReader flags(in.object("flags"));
  for (const char* key : {"seen", "flagged", "answered", "draft"}) flags.flag(key, false);
  if (!flags.ok()) in.refuse(flags.error());
  in.integer<int64_t>("uid", 0);
  in.integer<int64_t>("size", 0);
  for (const json& a : in.objects("attachments", {"filename", "mime_type", "mime", "content_id",
                                                   "source_path"})) {
    ArgReader sizes(a);
    sizes.integer<int64_t>("size", 0);
    sizes.integer<int64_t>("size_bytes", 0);
    if (!sizes.ok()) in.refuse(sizes.error());
  }
  return in.error();
}

// Attachment entries of a message entry; empty when not an array.
const json& attachment_entries(const json& e) {
  static const json none = json::array();
  const json& list = member(e, "attachments");
  return list.is_array() ? list : none;
}

// Whether the entry is imported in the folder already, by the UID it
// gives, else by its Message-ID, date and size; a new entry without a UID
// of its own, or whose UID another row holds (a server copy), gets one
// derived from the same identity. Only an import is the entry: a server
// copy of the same message may leave the server, the import stays. found
// is the stored message when present; m.uid is set either way.
bool already_present(Store& store, const json& e, Message& m, Message& found) {
  const long long uid = js_value<long long>(e, "uid", 0);
  const int64_t size = js_value<long long>(
      e, "size", static_cast<long long>(m.body_text.size() + m.body_html.size()));
  if (uid >= 1) {
    m.uid = uid;
    if (!store.get_message_by_uid(m.account_id, m.folder_path, uid, found)) return false;
    if (found.origin == MessageOrigin::import) return true;
  }
  if (!m.message_id.empty() &&
      store.find_message_by_identity(m.account_id, m.folder_path, m.message_id, m.date_iso, size,
                                     found)) {
    return true;
  }
  const std::string key =
      m.folder_path + "|" + m.message_id + "|" + m.date_iso + "|" + std::to_string(size);
  // A UID another message holds is passed over rather than written over:
  // the next one down is tried, the same way on every import, so a message
  // imported again still finds itself.
  for (uint64_t slot = identity_hash(key) % kDerivedUidRange;;
       slot = (slot + 1) % kDerivedUidRange) {
    m.uid = -static_cast<int64_t>(slot) - 1;
    if (!store.get_message_by_uid(m.account_id, m.folder_path, m.uid, found)) return false;
    if (found.origin == MessageOrigin::import && found.message_id == m.message_id &&
        found.date_iso == m.date_iso)
      return true;
  }
}

// Attachment work left for after the batch's rows are written.
struct AttachmentWork {
  std::string message_id;
  const json* entries;
  bool fresh;  // a new message; else a present one whose missing files are repaired
};

// The bytes of one attachment file into a, or its oversize mark. False
// when there are no bytes to land.
bool take_file(const std::vector<std::string>& private_paths, const std::string& path,
               AttachmentMeta& a) {
  std::string bytes;
  switch (read_import_file(path, private_paths, bytes)) {
    case ImportFileRead::read:
      a.size = static_cast<int64_t>(bytes.size());
      a.content = std::move(bytes);
      a.has_content = true;
      return true;
    case ImportFileRead::oversize:
      a.oversize = true;
      return false;
    case ImportFileRead::unreadable:
      return false;
  }
  return false;
}

bool landed(const AttachmentMeta& a) { return !a.local_path.empty() && !a.oversize; }

// An attachment of a new message as its entry gives it, with the bytes of
// the file it names when that can be read.
AttachmentMeta attachment_from_entry(const Engine& engine, const json& a) {
  AttachmentMeta meta;
  meta.filename = js_value(a, "filename", "");
  meta.mime_type = js_value<std::string>(a, "mime_type", js_value(a, "mime", ""));
  meta.size = js_value<long long>(a, "size", js_value<long long>(a, "size_bytes", 0));
  meta.content_id = js_value(a, "content_id", "");
  std::string path = js_value(a, "source_path", "");
  if (!path.empty()) take_file(engine.private_paths, path, meta);
  return meta;
}

// How many bytes of attachment files are held at once before they are
// landed: the files of many messages share their flushes to the disk, and
// memory stays bounded whatever the batch names.
constexpr size_t kLandingGroupBytes = 64 << 20;

// The attachments of the batch's new messages: their files landed group by
// group, then every message's rows written in one transaction. count is
// how many landed with their rows. False when the rows could not be
// stored: none of them counts then, and the files landed for them go again.
bool land_new(Engine& engine, const std::string& account_id,
              const std::vector<AttachmentWork>& work, int64_t& count) {
  std::vector<Message> done;
  std::vector<Message> group;
  size_t group_bytes = 0;
  auto land_group = [&] {
    land_batch_attachments(group);
    for (Message& m : group) done.push_back(std::move(m));
    group.clear();
    group_bytes = 0;
  };
  for (const AttachmentWork& w : work) {
    if (!w.fresh) continue;
    Message m;
    m.id = w.message_id;
    m.account_id = account_id;
    for (const json& a : *w.entries) {
      m.attachments.push_back(attachment_from_entry(engine, a));
      group_bytes += m.attachments.back().content.size();
    }
    group.push_back(std::move(m));
    if (group_bytes >= kLandingGroupBytes) land_group();
  }
  land_group();

  count = 0;
  const bool stored = write_together(engine.store, [&] {
    for (const Message& m : done) {
      if (!engine.store.replace_attachments(m.id, m.attachments)) return false;
      for (const AttachmentMeta& a : m.attachments) count += landed(a) ? 1 : 0;
    }
    return true;
  });
  if (stored) return true;
  count = 0;
  for (const Message& m : done) {
    std::error_code ec;
    std::filesystem::remove_all(attachment_message_dir(attachments_root(), account_id, m.id), ec);
  }
  return false;
}

// The stored attachments of a message already present that have neither a
// file nor an oversize mark get their bytes from the first entry of the
// same file name that names a file. Returns how many landed.
int repair_present(Engine& engine, const std::string& account_id, const AttachmentWork& w) {
  Store& store = engine.store;
  const json rows = store.attachments_of(w.message_id);
  std::vector<AttachmentMeta> list;
  std::vector<size_t> wanting;
  bool any_bytes = false;
  for (const json& row : rows) {
    AttachmentMeta meta;
    meta.filename = js_value(row, "filename", "");
    meta.mime_type = js_value(row, "mime_type", "");
    meta.size = js_value<long long>(row, "size_bytes", 0);
    meta.local_path = js_value(row, "local_path", "");
    meta.oversize = js_value(row, "oversize", false);
    list.push_back(std::move(meta));
    AttachmentMeta& a = list.back();
    if (!a.local_path.empty() || a.oversize) continue;
    wanting.push_back(list.size() - 1);
    for (const json& entry : *w.entries) {
      std::string path = js_value(entry, "source_path", "");
      if (js_value(entry, "filename", "") != a.filename || path.empty()) continue;
      if (take_file(engine.private_paths, path, a)) {
        any_bytes = true;
      } else if (a.oversize) {
        store.set_attachment_local_path(js_value(row, "id", ""), "", true);
      }
      break;
    }
  }
  if (!any_bytes) return 0;
  land_attachments(account_id, w.message_id, list);
  int count = 0;
  for (size_t i : wanting) {
    std::string row_id = js_value(rows[i], "id", "");
    // Counted only once its path is stored: a file the row does not name
    // is not there for the user.
    if (row_id.empty() || !landed(list[i])) continue;
    if (store.set_attachment_local_path(row_id, list[i].local_path, false)) ++count;
  }
  return count;
}

}  // namespace

json bulk_import_messages(Engine& engine, const CommandCall& call, ImportSession& session) {
  Store& store = engine.store;
  const std::string& account_id = session.account_id;
  ArgReader in(call.args);
  const std::string folder = in.optional_folder_path("folder");
  const json& messages = in.array("messages");
  if (!in.ok()) return import_refusal(call, session, in.error());
  Folder stored_folder;
  if (folder.empty() || !store.get_folder(account_id, folder, stored_folder)) {
    return import_refusal(call, session, "folder is not registered for this account: " + folder);
  }
  if (messages.size() > kMaxBatchMessages) {
    return import_refusal(call, session,
                          "batch rejected: " + std::to_string(messages.size()) +
                              " messages exceeds the per-batch limit of " +
                              std::to_string(kMaxBatchMessages));
  }
  const size_t text_bytes = json_dump_safe(messages).size();
  if (text_bytes > kMaxBatchBytes) {
    return import_refusal(call, session,
                          "batch rejected: " + std::to_string(text_bytes) +
                              " bytes exceeds the per-batch limit of " +
                              std::to_string(kMaxBatchBytes) + " bytes");
  }

  // One transaction for the batch's rows and the session's counters: an
  // entry refused for what it holds keeps what the entries before it wrote,
  // a write that fails keeps nothing.
  ImportSession updated = session;
  int64_t accepted = 0;
  int64_t skipped = 0;
  std::string mistake;
  std::vector<AttachmentWork> work;
  const bool stored = write_together(store, [&] {
    for (const json& entry : messages) {
      mistake = entry_mistake(entry);
      if (!mistake.empty()) break;
      Message m = message_from_entry(entry, account_id, folder);
      Message found;
      const json& attachments = attachment_entries(entry);
      if (already_present(store, entry, m, found)) {
        ++skipped;
        // A copy whose attachment rows were never stored gets them now.
        if (!attachments.empty())
          work.push_back({found.id, &attachments, store.attachments_of(found.id).empty()});
        continue;
      }
      m.id = make_row_id("msg");
      std::string stored_id;
      if (!store.upsert_message(m, &stored_id) ||
          !store.add_import_item(updated.id, "message", stored_id))
        return false;
      ++accepted;
      if (!attachments.empty()) work.push_back({stored_id, &attachments, true});
    }
    updated.messages_accepted += accepted;
    updated.messages_skipped += skipped;
    return store.update_import_session(updated);
  });
  if (!stored) return import_write_failed(call, session, "cannot store imported message");
  session = updated;

  int64_t attachments_landed = 0;
  if (!land_new(engine, account_id, work, attachments_landed)) {
    // The messages are stored; their attachment rows are not, and a batch
    // sent again stores them.
    return import_write_failed(call, session, "cannot store imported message");
  }
  for (const AttachmentWork& w : work) {
    if (!w.fresh) attachments_landed += repair_present(engine, account_id, w);
  }
  if (!mistake.empty()) return import_refusal(call, session, mistake);

  engine.emit("folder_changed", json{{"account_id", account_id}, {"folder", folder}});
  return Engine::ok(call.id, json{{"session_id", session.id},
                                  {"account_id", account_id},
                                  {"folder", folder},
                                  {"added", accepted},
                                  {"accepted", accepted},
                                  {"batch_accepted", accepted},
                                  {"skipped", skipped},
                                  {"attachments_landed", attachments_landed},
                                  {"cumulative_accepted", session.messages_accepted},
                                  {"cumulative_added", session.messages_accepted},
                                  {"cumulative_skipped", session.messages_skipped}});
}

}  // namespace orvane
