#pragma once
// The descriptor limit of this process, and of the engine it starts (a
// child inherits it), raised for as long as the object lives.

#include <sys/resource.h>

#include <algorithm>

namespace orvane {

class RaisedDescriptorLimit {
 public:
  explicit RaisedDescriptorLimit(rlim_t wanted) {
    getrlimit(RLIMIT_NOFILE, &kept_);
    rlimit raised = kept_;
    raised.rlim_cur = std::min(wanted, kept_.rlim_max);
    raised_ = kept_.rlim_max >= wanted && setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }
  ~RaisedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &kept_); }
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

  // False when the hard limit is below what was wanted: nothing changed.
  bool raised() const { return raised_; }

 private:
  rlimit kept_{};
  bool raised_ = false;
};

}  // namespace orvane
