#include "mime/body_walk.h"

#include <algorithm>

#include "mime/body_charset.h"
#include "mime/encoding.h"
#include "mime/header_decode.h"
#include "mime/headers.h"
#include "mime/params.h"
#include "mime/transfer_decode.h"
#include "mime/unicode_space.h"

namespace orvane_mime {
namespace {

std::string ascii_lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

// Visits the parts of the tree in walk order: leaf parts, and multiparts
// whose boundary never occurred. Multiparts without a boundary, or whose
// children the parser's limits dropped, give nothing of their own. visit
// returns false to stop.
template <class Visit>
void walk_parts(const MimeMessage& msg, Visit visit) {
  std::vector<std::size_t> stack{0};
  while (!stack.empty()) {
    std::size_t index = stack.back();
    stack.pop_back();
    const MimePart& part = msg.parts[index];
    if (!mime_is_multipart(part)) {
      if (!visit(index)) return;
      continue;
    }
    if (part.children.empty()) {
      bool unsplit = !part.boundary.empty() && !part.children_dropped;  // its boundary never occurs
      if (unsplit && !visit(index)) return;
      continue;
    }
    for (std::size_t child : part.children) {
      if (!mime_is_multipart(msg.parts[child]) && !visit(child)) return;
    }
    for (auto it = part.children.rbegin(); it != part.children.rend(); ++it) {
      if (mime_is_multipart(msg.parts[*it])) stack.push_back(*it);
    }
  }
}

// An RFC 2045 token: printable ASCII without blanks and tspecials.
bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Whether the part reads as text/plain for want of a Content-Type: it has
// none, or one that is not "type/subtype" (RFC 2045 section 5.2). A declared
// charset still counts.
bool default_type(const MimePart& part) { return !is_token(part.type) || !is_token(part.subtype); }

// What a leaf part is to the walk.
enum class Role {
  empty,       // not the root, and nothing in its body
  body,        // a text/plain or text/html body candidate
  attachment,  // anything else with bytes
  nothing,     // the root with an empty body that is no body part
};

struct Leaf {
  Role role;
  std::optional<std::string> name;  // from the disposition's filename or the type's name
};

std::optional<std::string> param_of_field(const MimeMessage& msg, const MimePart& part, std::string_view field,
                                          std::string_view param) {
  std::optional<std::string_view> value = mime_field_value(msg, part, field);
  if (!value) return std::nullopt;
  return param_value(headers::trim_ascii_bytes(headers::unfold(*value)), param);
}

Leaf leaf_of(const MimeMessage& msg, std::size_t index) {
  const MimePart& part = msg.parts[index];
  bool empty = part_is_empty(msg, part);
  if (index != 0 && empty) return {Role::empty, std::nullopt};
  Leaf leaf{Role::attachment, std::nullopt};
  leaf.name = param_of_field(msg, part, "content-disposition", "filename");
  if (!leaf.name) leaf.name = param_of_field(msg, part, "content-type", "name");
  bool disposed = ascii_lowered(part.disposition).starts_with("attachment");
  bool text = default_type(part) ||
              (ascii_iequals(part.type, "text") && (ascii_iequals(part.subtype, "plain") || ascii_iequals(part.subtype, "html")));
  if (text && !disposed && !leaf.name) {
    leaf.role = Role::body;
  } else if (empty) {
    leaf.role = Role::nothing;
  }
  return leaf;
}

std::string body_text_of(const MimeMessage& msg, const MimePart& part) {
  // A body without transfer encoding is converted straight from the
  // message's bytes, and trimmed where it lies: bodies are the bulk of a
  // message, and each copy of one costs as much as its parse.
  std::string text = part.encoding == TransferEncoding::identity
                         ? decode_body_bytes(part_raw_body(msg, part), part.charset)
                         : decode_body_bytes(part_bytes(msg, part), part.charset);
  std::string_view kept = trim_ascii(text);
  if (kept.size() != text.size()) {
    text.erase(0, static_cast<std::size_t>(kept.data() - text.data()));
    text.resize(kept.size());
  }
  return text;
}

// Whether text that starts with "<" reads as HTML within its first 512 bytes.
bool sniffs_as_html(std::string_view text) {
  text = trim_unicode_space_start(text);
  if (text.empty() || text[0] != '<') return false;
  std::size_t n = std::min<std::size_t>(text.size(), 512);
  while (n > 0 && n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::string head = ascii_lowered(text.substr(0, n));
  for (std::string_view tag : {"<html", "<body", "<p>", "<p ", "<div", "<br", "<table", "<span"}) {
    if (head.find(tag) != std::string::npos) return true;
  }
  return false;
}

// A multipart whose boundary never occurs: its body is the message's text.
void take_unsplit_multipart(const MimeMessage& msg, const MimePart& part, BodyOut& out) {
  std::string text = body_text_of(msg, part);
  if (text.empty()) return;
  std::string& slot = sniffs_as_html(text) ? out.html : out.text;
  if (slot.empty()) slot = std::move(text);
}

bool is_content_field(std::string_view name) {
  return (name.size() >= 8 && ascii_iequals(name.substr(0, 8), "content-")) || ascii_iequals(name, "mime-version");
}

// The header lines of an empty part, as text, leaving out its MIME fields:
// an empty part the engine composed itself must not read as
// "Content-Type: ..." in the body.
std::optional<std::string> fallback_of(const MimeMessage& msg, const MimePart& part) {
  std::string bytes;
  for (std::size_t i = part.fields_begin; i < part.fields_end; ++i) {
    const HeaderField& f = msg.fields[i];
    if (is_content_field(f.name)) continue;
    bytes += msg.raw.substr(f.start, f.end - f.start);
  }
  std::string text = utf8_lossy(bytes);
  if (trim_ascii(text).empty()) return std::nullopt;
  return text;
}

AttachmentMeta attachment_of(const MimeMessage& msg, const MimePart& part, Leaf leaf) {
  AttachmentMeta meta;
  meta.filename = leaf.name ? std::move(*leaf.name) : "attachment";
  if (default_type(part)) {
    meta.mime_type = "text/plain";
  } else {
    meta.mime_type = ascii_lowered(part.type) + "/" + ascii_lowered(part.subtype);
  }
  std::string id = headers::raw_header_bytes_to_utf8(headers::unfold(part.content_id));
  std::string_view trimmed = trim_unicode_space(id);
  while (!trimmed.empty() && trimmed.front() == '<') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '>') trimmed.remove_suffix(1);
  meta.content_id = std::string(trimmed);
  return meta;
}

}  // namespace

BodyOut walk_root(const MimeMessage& msg, std::vector<std::string>* contents) {
  BodyOut out;
  std::optional<std::string> fallback;
  walk_parts(msg, [&](std::size_t index) {
    const MimePart& part = msg.parts[index];
    if (mime_is_multipart(part)) {
      take_unsplit_multipart(msg, part, out);
      return true;
    }
    Leaf leaf = leaf_of(msg, index);
    switch (leaf.role) {
      case Role::empty:
        if (!fallback) fallback = fallback_of(msg, part);
        break;
      case Role::body: {
        std::string& slot = ascii_iequals(part.subtype, "html") ? out.html : out.text;
        if (slot.empty()) slot = body_text_of(msg, part);
        break;
      }
      case Role::attachment: {
        AttachmentMeta meta = attachment_of(msg, part, std::move(leaf));
        // Bytes decoded anyway are counted as they stand, without a second
        // pass over the encoded ones.
        if (contents) {
          contents->push_back(part_bytes(msg, part));
          meta.size = contents->back().size();
        } else {
          meta.size = part_size(msg, part);
        }
        out.attachments.push_back(std::move(meta));
        break;
      }
      case Role::nothing:
        break;
    }
    return true;
  });
  if (out.text.empty() && fallback) out.text = std::string(trim_ascii(*fallback));
  return out;
}

std::optional<std::string> walk_attachment(const MimeMessage& msg, std::size_t index) {
  std::optional<std::string> bytes;
  std::size_t seen = 0;
  walk_parts(msg, [&](std::size_t part) {
    if (mime_is_multipart(msg.parts[part]) || leaf_of(msg, part).role != Role::attachment) return true;
    if (seen++ != index) return true;
    bytes = part_bytes(msg, msg.parts[part]);
    return false;
  });
  return bytes;
}

std::string_view trim_ascii(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace orvane_mime
