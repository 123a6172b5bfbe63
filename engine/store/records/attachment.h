#pragma once
// The two forms of a message attachment: in flight from the parse to the
// disk (with its bytes) and as its stored row (metadata and a path only).

#include <cstdint>
#include <string>

namespace orvane {

struct AttachmentMeta {
  std::string filename;  // as decoded by the parse; may be empty
  std::string mime_type;
  int64_t size = 0;  // decoded size in bytes as the parse reports it
  std::string content_id;
  std::string local_path;  // set once the bytes are on disk
  bool oversize = false;   // too large to land; no file exists then
  // The decoded bytes, held only between the parse and the landing; the
  // store never reads them. A zero-byte attachment has has_content true.
  std::string content;
  bool has_content = false;
};

// What a client is told of a stored attachment's bytes: "oversize" (never
// landed), "landed" (a file at its path) or "metadata_only".
inline const char* attachment_state(bool oversize, const std::string& local_path) {
  if (oversize) return "oversize";
  return local_path.empty() ? "metadata_only" : "landed";
}

struct AttachmentRow {
  std::string id;
  std::string message_id;
  std::string filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::string content_id;
  std::string local_path;
  bool oversize = false;
};

}  // namespace orvane
