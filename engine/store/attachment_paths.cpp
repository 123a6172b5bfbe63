#include "store/attachment_paths.h"

#include <cstdlib>

namespace orvane {

std::string attachments_root() {
  const char* dir = std::getenv("ORVANE_ATTACHMENTS_DIR");
  if (dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.orvane/attachments";
}

std::string sanitize_path_segment(const std::string& segment) {
  std::string out = segment;
  for (char& c : out) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.';
    if (!keep) c = '_';
  }
  if (out.empty() || out == "." || out == "..") return "attachment";
  return out;
}

std::string attachment_target_path(const std::string& root, const std::string& account_id,
                                   const std::string& message_id, size_t index,
                                   const std::string& filename) {
  return root + "/" + sanitize_path_segment(account_id) + "/" + sanitize_path_segment(message_id) +
         "/" + std::to_string(index) + "-" + sanitize_path_segment(filename);
}

}  // namespace orvane
