#pragma once
// An IMAP session of a benchmark's own user on the test server, to fill and
// change its folders.

#include <libetpan/libetpan.h>

#include <cstdint>
#include <string>
#include <vector>

namespace orvane::bench {

class ServerSide {
 public:
  ServerSide(int port, const std::string& user) {
    session_ = mailimap_new(0, nullptr);
    ok_ = mailimap_socket_connect(session_, "127.0.0.1", port) ==
              MAILIMAP_NO_ERROR_NON_AUTHENTICATED &&
          mailimap_login(session_, user.c_str(), "testpw") == MAILIMAP_NO_ERROR;
  }
  ~ServerSide() {
    mailimap_logout(session_);
    mailimap_free(session_);
  }
  bool ok() const { return ok_; }

  uint32_t append(const std::string& folder, const std::string& raw, bool seen) {
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    if (seen) mailimap_flag_list_add(flags, mailimap_flag_new_seen());
    uint32_t uidvalidity = 0, uid = 0;
    // The uid comes from the server's UIDPLUS answer and stays 0 when the append fails.
    if (mailimap_uidplus_append(session_, folder.c_str(), flags, nullptr, raw.data(), raw.size(),
                                &uidvalidity, &uid) != MAILIMAP_NO_ERROR)
      ok_ = false;
    mailimap_flag_list_free(flags);
    return uid;
  }

  void expunge(const std::string& folder, const std::vector<uint32_t>& uids) {
    if (mailimap_select(session_, folder.c_str()) != MAILIMAP_NO_ERROR) return;
    mailimap_set* set = mailimap_set_new_empty();
    for (uint32_t uid : uids) mailimap_set_add_single(set, uid);
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
    mailimap_store_att_flags* att = mailimap_store_att_flags_new_add_flags_silent(flags);
    mailimap_uid_store(session_, set, att);
    // Frees the flag list it holds as well, so flags gets no free of its own.
    mailimap_store_att_flags_free(att);
    mailimap_set_free(set);
    // A plain EXPUNGE takes no uids: it removes every message of the folder flagged \Deleted.
    mailimap_expunge(session_);
  }

 private:
  mailimap* session_ = nullptr;
  bool ok_ = false;
};

}  // namespace orvane::bench
