#pragma once
// One mutex per key (an account, an import session), made on first use and
// kept while the process lives: a map keeps its elements in place, so a
// mutex handed out stays where it is.

#include <map>
#include <mutex>
#include <string>

namespace orvane {

class KeyedLocks {
 public:
  std::mutex& operator[](const std::string& key) {
    std::lock_guard lock(mutex_);
    return locks_[key];
  }

 private:
  std::mutex mutex_;  // guards locks_
  std::map<std::string, std::mutex> locks_;
};

}  // namespace orvane
