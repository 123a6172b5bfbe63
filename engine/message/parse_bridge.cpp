#include "message/parse_bridge.h"

#include <cstdint>
#include <cstdio>
#include <utility>
#include <vector>

#include "store/base/clock.h"
#include "store/base/json_util.h"

namespace orvane {

namespace {

// One buffer handed out by the core, held only until its bytes are copied.
// Released through the core on every path, an exception while copying
// included.
class CoreBuffer {
 public:
  explicit CoreBuffer(const MimeCoreCalls& core) : core_(core) {}
  ~CoreBuffer() { release(); }
  CoreBuffer(const CoreBuffer&) = delete;
  CoreBuffer& operator=(const CoreBuffer&) = delete;

  uint8_t** out() { return &ptr_; }
  size_t* out_len() { return &len_; }
  bool is_null() const { return ptr_ == nullptr; }
  bool empty() const { return ptr_ == nullptr || len_ == 0; }
  const uint8_t* data() const { return ptr_; }
  size_t size() const { return len_; }

  // The bytes as a string; the core's buffer is gone afterwards.
  std::string take() {
    std::string bytes(reinterpret_cast<const char*>(ptr_), len_);
    release();
    return bytes;
  }

 private:
  void release() {
    core_.free_buffer(ptr_, len_);
    ptr_ = nullptr;
    len_ = 0;
  }

  const MimeCoreCalls& core_;
  uint8_t* ptr_ = nullptr;
  size_t len_ = 0;
};

const uint8_t* bytes_of(const std::string& raw) {
  return reinterpret_cast<const uint8_t*>(raw.data());
}

// Asks the core for the bytes of attachment index. Any failure leaves the
// attachment as metadata only: one unreadable part must not lose the
// message.
void fetch_content(const std::string& raw, size_t index, const MimeCoreCalls& core,
                   AttachmentMeta& meta) {
  CoreBuffer buffer(core);
  if (core.attachment_content(bytes_of(raw), raw.size(), index, buffer.out(),
                              buffer.out_len()) != ORVANE_OK) {
    return;
  }
  if (!buffer.empty()) meta.content = buffer.take();
  meta.has_content = true;
}

AttachmentMeta attachment_of(const json& element) {
  AttachmentMeta meta;
  meta.filename = js_value<std::string>(element, "filename", "");
  meta.mime_type = js_value<std::string>(element, "mime_type", "");
  meta.content_id = js_value<std::string>(element, "content_id", "");
  meta.size = js_value<long long>(element, "size_bytes", 0);
  return meta;
}

void clear_parsed_fields(Message& m) {
  for (std::string* field : {&m.subject, &m.from, &m.to, &m.cc, &m.date_iso, &m.references,
                             &m.in_reply_to, &m.message_id, &m.reply_to, &m.auth_results,
                             &m.snippet, &m.body_text, &m.body_html}) {
    field->clear();
  }
  m.attachments.clear();
}

void log_call_failure(int32_t rc) {
  std::fprintf(stderr,
               "orvane: MIME core call failed (rc=%d); refusing to fall back to the legacy "
               "parser mid-stream\n",
               rc);
}

bool parse_digest(const char* begin, const char* end, json& digest) {
  try {
    digest = json::parse(begin, end);
    return true;
  } catch (...) {
    std::fprintf(stderr, "orvane: MIME core returned unparseable JSON\n");
    return false;
  }
}

// The sections of a one-parse buffer: each behind its length as 8 bytes
// little-endian. False when the buffer ends inside one.
bool split_sections(const uint8_t* at, size_t len, std::vector<std::pair<const char*, size_t>>& out) {
  while (len > 0) {
    if (len < 8) return false;
    uint64_t n = 0;
    for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(at[i]) << (8 * i);
    at += 8;
    len -= 8;
    if (n > len) return false;
    out.emplace_back(reinterpret_cast<const char*>(at), static_cast<size_t>(n));
    at += n;
    len -= n;
  }
  return true;
}

// The header texts and the snippet; the bodies are set by the caller.
void fill_fields(const json& digest, Message& message) {
  auto str = [&digest](const char* key) { return js_value<std::string>(digest, key, ""); };
  message.subject = str("subject");
  message.from = str("from");
  message.to = str("to");
  message.cc = str("cc");
  message.reply_to = str("reply_to");
  message.date_iso = str("date");
  message.references = str("references");
  message.in_reply_to = str("in_reply_to");
  message.message_id = str("message_id");
  message.auth_results = str("authentication_results");
  message.snippet = str("snippet");
  message.attachments.clear();
}

// The digest's attachment list, or null when it has none.
const json* attachment_list(const json& digest) {
  if (!digest.is_object()) return nullptr;
  auto list = digest.find("attachments");
  if (list == digest.end() || !list->is_array()) return nullptr;
  return &*list;
}

// The library's own calls: the digest, both bodies and every attachment's
// bytes from one parse of the message. The bodies come as sections of their
// own, copied straight into the message; only the rest is read as JSON.
bool parse_in_one(const std::string& raw, Message& message, const MimeCoreCalls& core) {
  enum { kDigest, kHtml, kText, kFirstAttachment };
  CoreBuffer buffer(core);
  int32_t rc = core.parse_with_contents(bytes_of(raw), raw.size(), now_epoch(), buffer.out(),
                                        buffer.out_len());
  std::vector<std::pair<const char*, size_t>> sections;
  if (rc != ORVANE_OK || buffer.is_null() ||
      !split_sections(buffer.data(), buffer.size(), sections) ||
      sections.size() < kFirstAttachment) {
    log_call_failure(rc != ORVANE_OK ? rc : ORVANE_ERR_INTERNAL);
    return false;
  }
  const auto& [head, head_len] = sections[kDigest];
  json digest;
  if (!parse_digest(head, head + head_len, digest)) return false;
  fill_fields(digest, message);
  message.body_html.assign(sections[kHtml].first, sections[kHtml].second);
  message.body_text.assign(sections[kText].first, sections[kText].second);
  const json* list = attachment_list(digest);
  if (!list) return true;
  message.attachments.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    AttachmentMeta meta = attachment_of((*list)[i]);
    if (kFirstAttachment + i < sections.size()) {
      const auto& [bytes, length] = sections[kFirstAttachment + i];
      meta.content.assign(bytes, length);
      meta.has_content = true;
    }
    message.attachments.push_back(std::move(meta));
  }
  return true;
}

}  // namespace

bool parse_eml_core(const std::string& raw, Message& message, const MimeCoreCalls& core) {
  if (core.parse_with_contents && core.parse == orvane_mime_parse &&
      core.attachment_content == orvane_mime_attachment_content) {
    return parse_in_one(raw, message, core);
  }
  std::string text;
  {
    CoreBuffer buffer(core);
    int32_t rc = core.parse(bytes_of(raw), raw.size(), now_epoch(), buffer.out(), buffer.out_len());
    if (rc != ORVANE_OK || buffer.is_null()) {
      log_call_failure(rc);
      return false;
    }
    text = buffer.take();
  }

  json digest;
  if (!parse_digest(text.data(), text.data() + text.size(), digest)) return false;

  fill_fields(digest, message);
  message.body_text = js_value<std::string>(digest, "body_text", "");
  message.body_html = js_value<std::string>(digest, "body_html", "");
  const json* list = attachment_list(digest);
  if (!list) return true;
  message.attachments.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    AttachmentMeta meta = attachment_of((*list)[i]);
    fetch_content(raw, i, core, meta);
    message.attachments.push_back(std::move(meta));
  }
  return true;
}

void parse_eml(const std::string& raw, Message& message, const MimeCoreCalls& core) {
  if (!parse_eml_core(raw, message, core)) clear_parsed_fields(message);
}

bool build_repaired_message(const Message& old, const std::string& raw, Message& out) {
  Message fresh;
  parse_eml(raw, fresh);
  bool fresh_has_body = !fresh.body_text.empty() || !fresh.body_html.empty();
  bool old_has_body = !old.body_text.empty() || !old.body_html.empty();
  if (!fresh_has_body && old_has_body) return false;

  fresh.id = old.id;
  fresh.account_id = old.account_id;
  fresh.folder_path = old.folder_path;
  fresh.uid = old.uid;
  fresh.seen = old.seen;
  fresh.flagged = old.flagged;
  fresh.answered = old.answered;
  fresh.deleted = old.deleted;
  fresh.draft = old.draft;
  out = std::move(fresh);
  return true;
}

}  // namespace orvane
