#include "store/attachment_paths.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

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

namespace {

// Far enough under the file systems' 255-byte name limit to leave room for
// the index in front and a temporary-file suffix behind.
constexpr size_t kMaxNameBytes = 200;
// A longer tail after the last "." is no extension worth keeping.
constexpr size_t kMaxExtensionBytes = 16;

// A sanitised name cut to kMaxNameBytes, keeping its extension. The name is
// all ASCII by now, so any cut falls between whole characters.
std::string capped_name(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  size_t dot = name.rfind('.');
  std::string extension;
  if (dot != std::string::npos && dot > 0 && name.size() - dot <= kMaxExtensionBytes) {
    extension = name.substr(dot);
  }
  name.resize(kMaxNameBytes - extension.size());
  return name + extension;
}

}  // namespace

std::string attachment_message_dir(const std::string& root, const std::string& account_id,
                                   const std::string& message_id) {
  return root + "/" + sanitize_path_segment(account_id) + "/" + sanitize_path_segment(message_id);
}

std::string attachment_target_path(const std::string& root, const std::string& account_id,
                                   const std::string& message_id, size_t index,
                                   const std::string& filename) {
  return attachment_message_dir(root, account_id, message_id) + "/" + std::to_string(index) + "-" +
         capped_name(sanitize_path_segment(filename));
}

bool attachment_path_within(const std::string& root, const std::string& account_id,
                            const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::path(root) / sanitize_path_segment(account_id), ec);
  if (ec || path.empty()) return false;
  const fs::path file = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  auto [dir_end, file_at] = std::mismatch(dir.begin(), dir.end(), file.begin(), file.end());
  return dir_end == dir.end() && file_at != file.end();
}

}  // namespace orvane
