#pragma once
// One mutex per key (an account, an import session), made on first use and
// kept while the process lives: a map keeps its elements in place, so a
// mutex handed out stays where it is.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace orvane {

template <class Mutex>
class BasicKeyedLocks {
 public:
  Mutex& operator[](const std::string& key) {
    std::lock_guard lock(mutex_);
    return locks_[key];
  }

 private:
  std::mutex mutex_;  // guards locks_
  std::map<std::string, Mutex> locks_;
};

using KeyedLocks = BasicKeyedLocks<std::mutex>;
using KeyedSharedLocks = BasicKeyedLocks<std::shared_mutex>;

}  // namespace orvane
