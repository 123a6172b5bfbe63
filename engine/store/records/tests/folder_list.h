#pragma once
// Folders for the tests of rules that choose among an account's folders,
// which read only each folder's path and special use.

#include <initializer_list>
#include <utility>
#include <vector>

#include "store/records/folder.h"

namespace orvane {

inline std::vector<Folder> folder_list(
    std::initializer_list<std::pair<const char*, const char*>> path_and_special_use) {
  std::vector<Folder> out;
  for (const auto& [path, special_use] : path_and_special_use) {
    Folder f;
    f.path = path;
    f.special_use = special_use;
    out.push_back(f);
  }
  return out;
}

}  // namespace orvane
