#include "transport/imap_ops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>

#include "message/parse_bridge.h"
#include "peers/imap_relay.h"
#include "peers/peers_env.h"
#include "store/base/ids.h"
#include "store/tests/temp_dir.h"
#include "transport/imap_session.h"

namespace orvane {
namespace {

// Dovecot's refusal of a wrong password, as the operations report it.
const std::string kLoginRefused = "IMAP login rejected by server (127.0.0.1 answered: Authentication failed.)";

std::string mail(const std::string& message_id, const std::string& subject = "hello") {
  std::string text;
  if (!message_id.empty()) text += "Message-ID: " + message_id + "\r\n";
  return text + "From: a@example.org\r\nTo: b@example.org\r\nSubject: " + subject +
         "\r\n\r\nbody of " + subject + "\r\n";
}

// Every test works in the fresh mailbox of a user of its own.
class ImapOps : public ::testing::Test {
 protected:
  TempDir dir;
  Store store{dir.file("ops.db")};
  Account account;
  std::string secret = peers::value("IMAP_ANY_USER_PASSWORD");
  std::string err;

  void SetUp() override {
    peers::trust_test_ca();
    account.id = "acc-ops";
    account.email = "ops@example.org";
    account.imap_host = "127.0.0.1";
    account.imap_port = peers::port("IMAP_PORT");
    account.imap_tls = false;
    account.username = peers::value("IMAP_ANY_USER_PREFIX") + make_id("ops");
    std::string add_err;
    ASSERT_TRUE(store.add_account(account, add_err)) << add_err;
  }

  void on_server(const std::function<void(mailimap*)>& fn) {
    std::string session_err;
    ASSERT_TRUE(with_session(account, secret, false, [&](mailimap* s) { fn(s); return true; },
                             session_err))
        << session_err;
  }

  // APPENDs text to folder (with \Deleted when asked); its UID.
  uint32_t put(const std::string& folder, const std::string& text, bool deleted = false) {
    uint32_t uid = 0;
    on_server([&](mailimap* s) {
      mailimap_flag_list* flags = mailimap_flag_list_new_empty();
      if (deleted) mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
      uint32_t validity = 0;
      EXPECT_EQ(mailimap_uidplus_append(s, folder.c_str(), flags, nullptr, text.data(), text.size(),
                                        &validity, &uid),
                MAILIMAP_NO_ERROR);
      mailimap_flag_list_free(flags);
    });
    return uid;
  }

  void make_folder(const std::string& path) {
    on_server([&](mailimap* s) { EXPECT_EQ(mailimap_create(s, path.c_str()), MAILIMAP_NO_ERROR); });
  }

  // UID -> Message-ID of every message in folder.
  std::map<uint32_t, std::string> server_ids(const std::string& folder) {
    std::map<uint32_t, std::string> ids;
    on_server([&](mailimap* s) {
      ASSERT_EQ(mailimap_select(s, folder.c_str()), MAILIMAP_NO_ERROR) << folder;
      mailimap_set* set = mailimap_set_new_interval(1, 0);
      mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
      mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
      mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_envelope());
      clist* result = nullptr;
      ASSERT_EQ(mailimap_uid_fetch(s, set, type, &result), MAILIMAP_NO_ERROR);
      for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        uint32_t uid = 0;
        std::string id;
        for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
          auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
          if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
          auto* st = item->att_data.att_static;
          if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
          if (st->att_type == MAILIMAP_MSG_ATT_ENVELOPE && st->att_data.att_env->env_message_id)
            id = st->att_data.att_env->env_message_id;
        }
        ids[uid] = id;
      }
      mailimap_fetch_list_free(result);
      mailimap_fetch_type_free(type);
      mailimap_set_free(set);
    });
    return ids;
  }

  std::vector<std::string> ids_in(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& [uid, id] : server_ids(folder)) out.push_back(id);
    return out;
  }

  // The system flags of one message, e.g. {"\\Seen", "\\Flagged"}.
  std::set<std::string> server_flags(const std::string& folder, uint32_t uid) {
    std::set<std::string> flags;
    on_server([&](mailimap* s) {
      ASSERT_EQ(mailimap_select(s, folder.c_str()), MAILIMAP_NO_ERROR);
      mailimap_set* set = mailimap_set_new_single(uid);
      mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att(mailimap_fetch_att_new_flags());
      clist* result = nullptr;
      ASSERT_EQ(mailimap_uid_fetch(s, set, type, &result), MAILIMAP_NO_ERROR);
      static const std::map<int, std::string> names = {
          {MAILIMAP_FLAG_SEEN, "\\Seen"},       {MAILIMAP_FLAG_FLAGGED, "\\Flagged"},
          {MAILIMAP_FLAG_ANSWERED, "\\Answered"}, {MAILIMAP_FLAG_DELETED, "\\Deleted"},
          {MAILIMAP_FLAG_DRAFT, "\\Draft"}};
      for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
        auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
        for (clistiter* i = clist_begin(att->att_list); i; i = clist_next(i)) {
          auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
          if (item->att_type != MAILIMAP_MSG_ATT_ITEM_DYNAMIC || !item->att_data.att_dyn->att_list)
            continue;
          for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
            auto* flag = static_cast<mailimap_flag_fetch*>(clist_content(f));
            if (flag->fl_type == MAILIMAP_FLAG_FETCH_OTHER && names.count(flag->fl_flag->fl_type))
              flags.insert(names.at(flag->fl_flag->fl_type));
          }
        }
      }
      mailimap_fetch_list_free(result);
      mailimap_fetch_type_free(type);
      mailimap_set_free(set);
    });
    return flags;
  }

  void store_folder(const std::string& path, const std::string& special_use = "") {
    Folder f;
    f.account_id = account.id;
    f.path = path;
    f.special_use = special_use;
    ASSERT_TRUE(store.upsert_folder(f));
  }

  static Message message(const std::string& folder, int64_t uid, const std::string& message_id) {
    Message m;
    m.account_id = "acc-ops";
    m.folder_path = folder;
    m.uid = uid;
    m.message_id = message_id;
    return m;
  }
  // The row a sync stores of text under uid in folder.
  static Message stored(const std::string& folder, int64_t uid, const std::string& text) {
    Message m;
    parse_eml(text, m);
    m.account_id = "acc-ops";
    m.folder_path = folder;
    m.uid = uid;
    return m;
  }
};

TEST_F(ImapOps, RefreshWritesListedFoldersWithRolesAndKeepsUidState) {
  Folder inbox;
  inbox.account_id = account.id;
  inbox.path = "INBOX";
  inbox.uidvalidity = 77;
  inbox.highest_uid = 5;
  ASSERT_TRUE(store.upsert_folder(inbox));
  // Two folders the server no longer lists: one empty, one holding a copy
  // of the server's and an import.
  store_folder("Gone");
  store_folder("Kept", "\\Archive");
  Message imported = message("Kept", 7, "<imported@x>");
  imported.origin = MessageOrigin::import;
  ASSERT_TRUE(store.upsert_message(imported));
  ASSERT_TRUE(store.upsert_message(message("Kept", 8, "<copy@x>")));
  make_folder("Projects/2024");

  int count = -1;
  ASSERT_TRUE(imap_refresh_folder_list(store, account, secret, false, err, count)) << err;
  std::map<std::string, Folder> rows;
  for (const Folder& f : store.list_folders(account.id)) rows[f.path] = f;
  EXPECT_EQ(count, static_cast<int>(rows.size()) - 1);  // all but "Kept"
  EXPECT_FALSE(rows.count("Gone"));
  EXPECT_FALSE(rows["Kept"].on_server);
  EXPECT_EQ(rows["Kept"].special_use, "");
  EXPECT_EQ(rows["Kept"].total, 1);
  std::vector<Message> kept = store.list_message_heads(account.id, "Kept", 0, 10);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].message_id, "<imported@x>");
  EXPECT_TRUE(rows["INBOX"].on_server);
  EXPECT_EQ(rows["INBOX"].special_use, "\\Inbox");
  EXPECT_EQ(rows["INBOX"].uidvalidity, 77);
  EXPECT_EQ(rows["INBOX"].highest_uid, 5);
  EXPECT_EQ(rows["Sent"].special_use, "\\Sent");
  EXPECT_EQ(rows["Trash"].special_use, "\\Trash");
  EXPECT_EQ(rows["Junk"].special_use, "\\Junk");
  EXPECT_EQ(rows["Archive"].special_use, "\\Archive");
  EXPECT_EQ(rows["Projects/2024"].special_use, "");
  EXPECT_TRUE(rows.count("Projects"));

  count = -1;
  EXPECT_FALSE(imap_refresh_folder_list(store, account, "wrong", false, err, count));
  EXPECT_EQ(err, kLoginRefused);
  EXPECT_EQ(count, 0);
}

TEST_F(ImapOps, RawFetchReturnsTheExactBytesWithoutMarkingSeen) {
  const std::string text = "Message-ID: <raw@example.org>\r\nSubject: =?UTF-8?B?5L2g5aW9?=\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n\r\n你好 \t trailing  \r\n"
                           "\r\n.\r\nlast line without break";
  uint32_t uid = put("INBOX", text);
  std::string raw;
  std::string date;
  ASSERT_TRUE(imap_fetch_message_raw(account, message("INBOX", uid, ""), secret, false, err, raw,
                                     &date))
      << err;
  EXPECT_EQ(raw, text);
  const std::regex internaldate(R"(\d{1,2} [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4})");
  EXPECT_TRUE(std::regex_match(date, internaldate)) << date;
  EXPECT_EQ(server_flags("INBOX", uid), std::set<std::string>{});

  struct Case {
    std::string folder;
    int64_t uid;
    const char* error;
  };
  // A UID the folder has not given, or one no UID can be, names no message
  // there (and without a Message-ID there is nothing else to look for).
  const Case failures[] = {{"NoSuchFolder", uid, "SELECT failed"},
                           {"INBOX", uid + 1, kMessageGoneFromServer},
                           {"INBOX", 0, kMessageGoneFromServer},
                           {"INBOX", -4, kMessageGoneFromServer}};
  for (const Case& c : failures) {
    raw.clear();
    EXPECT_FALSE(
        imap_fetch_message_raw(account, message(c.folder, c.uid, ""), secret, false, err, raw));
    EXPECT_EQ(err, c.error) << c.folder << " " << c.uid;
    EXPECT_EQ(raw, "");
  }
}

// Only the flags a change names are written; the others stay as the
// server holds them (another client may have set them).
TEST_F(ImapOps, FlagsAreSetAndClearedOnTheFoundMessage) {
  uint32_t other = put("INBOX", mail("<other@x>"));
  uint32_t uid = put("INBOX", mail("<flags@x>"));
  FlagChange change{message("INBOX", uid, "<flags@x>"), true, true, std::nullopt};
  ASSERT_TRUE(imap_apply_flags(store, account, change, secret, false, err)) << err;
  EXPECT_EQ(server_flags("INBOX", uid), (std::set<std::string>{"\\Seen", "\\Flagged"}));

  // \Deleted and \Draft are never written.
  change.message.deleted = change.message.draft = true;
  change.seen = change.flagged = false;
  change.answered = true;
  ASSERT_TRUE(imap_apply_flags(store, account, change, secret, false, err)) << err;
  EXPECT_EQ(server_flags("INBOX", uid), std::set<std::string>{"\\Answered"});

  change = FlagChange{message("INBOX", uid, "<flags@x>"), true, std::nullopt, std::nullopt};
  ASSERT_TRUE(imap_apply_flags(store, account, change, secret, false, err)) << err;
  EXPECT_EQ(server_flags("INBOX", uid), (std::set<std::string>{"\\Seen", "\\Answered"}));

  // A stored UID that now names another message: the flags go to the one
  // found by Message-ID, the other stays untouched.
  change = FlagChange{message("INBOX", other, "<flags@x>"), false, true, false};
  ASSERT_TRUE(imap_apply_flags(store, account, change, secret, false, err)) << err;
  EXPECT_EQ(server_flags("INBOX", uid), std::set<std::string>{"\\Flagged"});
  EXPECT_EQ(server_flags("INBOX", other), std::set<std::string>{});

  const struct {
    Message message;
    const char* error;
  } failures[] = {{message("INBOX", 99, "<absent@x>"), "message not found on the server"},
                  {message("INBOX", 99, ""), "message not found on the server"},
                  {message("Nowhere", uid, ""), "SELECT failed"}};
  for (const auto& f : failures) {
    EXPECT_FALSE(imap_apply_flags(store, account, {f.message, true, true, true}, secret, false, err));
    EXPECT_EQ(err, f.error) << f.message.folder_path << " " << f.message.uid;
  }
}

// Many changes in one session: per change the same finding and the same
// answer as alone; of a message changed twice each flag ends as the last
// change naming it set it.
TEST_F(ImapOps, FlagsOfManyMessagesInOneSession) {
  uint32_t a = put("INBOX", mail("<a@x>"));
  uint32_t b = put("INBOX", mail("<b@x>"));
  uint32_t c = put("Archive", mail("<c@x>"));
  const std::optional<bool> unnamed;
  std::vector<FlagChange> changes{
      {message("INBOX", a, "<a@x>"), true, false, unnamed},
      {message("Archive", c, "<c@x>"), unnamed, true, true},
      {message("INBOX", b, "<b@x>"), true, true, unnamed},
      {message("INBOX", 99, "<absent@x>"), true, unnamed, unnamed},
      {message("INBOX", a, "<a@x>"), unnamed, true, unnamed},
  };
  std::vector<std::string> errs;
  EXPECT_FALSE(imap_apply_flags_many(store, account, changes, secret, false, errs));
  EXPECT_EQ(errs, (std::vector<std::string>{"", "", "", "message not found on the server", ""}));
  EXPECT_EQ(server_flags("INBOX", a), (std::set<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(server_flags("INBOX", b), (std::set<std::string>{"\\Seen", "\\Flagged"}));
  EXPECT_EQ(server_flags("Archive", c), (std::set<std::string>{"\\Flagged", "\\Answered"}));

  changes.resize(3);
  EXPECT_FALSE(imap_apply_flags_many(store, account, changes, "wrong", false, errs));
  EXPECT_EQ(errs, std::vector<std::string>(3, kLoginRefused));
}

TEST_F(ImapOps, MoveLeavesTheSourceVerifiablyAndReportsWhereTheMessageIs) {
  uint32_t keep = put("INBOX", mail("<keep@x>"));
  uint32_t uid = put("INBOX", mail("<move@x>"));
  uint32_t marked = put("INBOX", mail("<marked@x>"), true);
  MovePlace place;
  ASSERT_TRUE(imap_move(store, account, message("INBOX", uid, "<move@x>"), "Archive", secret,
                        false, err, false, &place))
      << err;
  EXPECT_EQ(server_ids("Archive"), (std::map<uint32_t, std::string>{{place.dest_uid, "<move@x>"}}));
  EXPECT_EQ(place.in_source, 0);
  // Another client's message marked \Deleted is that client's to expunge.
  EXPECT_EQ(server_ids("INBOX"), (std::map<uint32_t, std::string>{{keep, "<keep@x>"},
                                                                   {marked, "<marked@x>"}}));

  // Stale UID: the stored one now names <keep@x>, which must stay.
  put("INBOX", mail("<stale@x>"));
  ASSERT_TRUE(imap_move(store, account, message("INBOX", keep, "<stale@x>"), "Archive", secret,
                        false, err, false, &place))
      << err;
  EXPECT_EQ(server_ids("Archive")[place.dest_uid], "<stale@x>");
  EXPECT_EQ(ids_in("INBOX"), (std::vector<std::string>{"<keep@x>", "<marked@x>"}));

  // A destination that does not exist: nothing leaves the source, which
  // still holds the message.
  EXPECT_FALSE(imap_move(store, account, message("INBOX", keep, "<keep@x>"), "NoSuchFolder",
                         secret, false, err, false, &place));
  // The server's own words (and its timing, which varies) after its name.
  EXPECT_TRUE(err.starts_with("UID MOVE failed (127.0.0.1 answered: Mailbox doesn't exist: NoSuchFolder"))
      << err;
  EXPECT_EQ(place.in_source, 1);
  EXPECT_EQ(place.source_uid, keep);
  EXPECT_EQ(ids_in("INBOX"), (std::vector<std::string>{"<keep@x>", "<marked@x>"}));

  // A source the server does not list holds nothing.
  EXPECT_FALSE(imap_move(store, account, message("NoSuchFolder", 1, "<keep@x>"), "Archive",
                         secret, false, err, false, &place));
  EXPECT_EQ(err, "SELECT failed");
  EXPECT_EQ(place.in_source, 0);
  EXPECT_EQ(place.dest_uid, 0u);
}

// A server without MOVE and UIDPLUS: the message is copied, then marked
// and expunged, which also takes what other clients marked \Deleted. A
// correction sent again under its Message-ID in the destination is no copy
// of it. A copy that an earlier try left in the destination, cut off
// before the removal, is known by what that try recorded, and not made
// again.
TEST_F(ImapOps, MoveWithoutTheMoveExtensionCopiesOnceAndExpunges) {
  std::atomic<bool> cut_removal{false};
  ImapRelay relay({.answer = ImapRelay::capability_answer("IMAP4rev1"),
                   .cut = [&](const std::string& line) {
                     return line.find("\\Deleted") != std::string::npos && cut_removal.exchange(false);
                   }});
  uint32_t uid = put("INBOX", mail("<copy@x>"));
  put("INBOX", mail("<marked@x>"), true);
  const uint32_t correction = put("Archive", mail("<copy@x>", "corrected"));
  Account plain = account;
  plain.imap_port = relay.port();
  MovePlace place;
  ASSERT_TRUE(imap_move(store, plain, message("INBOX", uid, "<copy@x>"), "Archive", secret, false,
                        err, false, &place))
      << err;
  EXPECT_NE(place.dest_uid, correction);
  EXPECT_EQ(server_ids("Archive"), (std::map<uint32_t, std::string>{{correction, "<copy@x>"},
                                                                     {place.dest_uid, "<copy@x>"}}));
  EXPECT_TRUE(ids_in("INBOX").empty());
  EXPECT_EQ(relay.count_client_lines("UID MOVE"), 0);
  EXPECT_EQ(relay.count_client_lines("UID COPY"), 1);

  uint32_t again = put("INBOX", mail("<again@x>"));
  std::optional<MoveSent> recorded;
  auto record = [&](const MoveSent& sent) {
    recorded = sent;
    return true;
  };
  cut_removal = true;
  EXPECT_FALSE(imap_move(store, plain, message("INBOX", again, "<again@x>"), "Archive", secret,
                         false, err, false, &place, {.record = record}));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(relay.count_client_lines("UID COPY"), 2);
  const uint32_t copied = place.dest_uid;
  EXPECT_EQ(server_ids("Archive")[copied], "<again@x>");
  put("Archive", mail("<again@x>", "corrected"));
  ASSERT_TRUE(imap_move(store, plain, message("INBOX", again, "<again@x>"), "Archive", secret,
                        false, err, false, &place, {.sent = recorded, .record = record}))
      << err;
  EXPECT_EQ(place.dest_uid, copied);
  EXPECT_EQ(ids_in("Archive"), (std::vector<std::string>{"<copy@x>", "<copy@x>", "<again@x>",
                                                         "<again@x>"}));
  EXPECT_TRUE(ids_in("INBOX").empty());
  EXPECT_EQ(relay.count_client_lines("UID COPY"), 2);
}

// Gone from its folder, a message counts as moved only where a try of this
// move recorded what finds its copy: its look, from the destination's
// UIDNEXT before the MOVE on. Another message in the destination, sharing
// its Message-ID or looking alike, is none of its copies; one of its look
// but another text is where the move may have gone, but is never named its
// copy.
TEST_F(ImapOps, MoveOfAMessageAlreadyInTheDestination) {
  const std::string text = "Date: Wed, 05 Mar 2025 10:00:00 +0000\r\n" + mail("<moved@x>");
  std::string forged = text;
  forged.replace(forged.find("body of"), 7, "forgery");
  const uint32_t look_alike = put("Archive", forged);
  uint32_t uid = put("Archive", text);
  const uint32_t correction = put("Archive", mail("<moved@x>", "corrected"));
  Message m = stored("INBOX", uid, text);
  MovePlace place;
  EXPECT_FALSE(imap_move(store, account, m, "Archive", secret, false, err, false, &place));
  EXPECT_EQ(err, "message not found in source or destination");
  EXPECT_EQ(place.in_source, 0);
  EXPECT_EQ(place.dest_uid, 0u);

  MoveSent sent{.uid_floor = look_alike};
  on_server([&](mailimap* s) {
    ASSERT_EQ(mailimap_select(s, "Archive"), MAILIMAP_NO_ERROR);
    ASSERT_EQ(look_of_uid(s, uid, sent.look), 1);
  });
  ASSERT_TRUE(imap_move(store, account, m, "Archive", secret, false, err, false, &place,
                        {.sent = sent}))
      << err;
  EXPECT_EQ(server_ids("Archive"),
            (std::map<uint32_t, std::string>{
                {look_alike, "<moved@x>"}, {uid, "<moved@x>"}, {correction, "<moved@x>"}}));
  EXPECT_EQ(place.dest_uid, uid);
  // Of its look alone: moved, but to no copy anything proves its own.
  Message other_text = stored("INBOX", uid, text);
  other_text.body_text = "another text";
  ASSERT_TRUE(imap_move(store, account, other_text, "Archive", secret, false, err, false, &place,
                        {.sent = sent}))
      << err;
  EXPECT_EQ(place.in_source, 0);
  EXPECT_EQ(place.dest_uid, 0u);
  // The copy the server named is the message's, while it is there.
  MoveSent answered = sent;
  answered.copied_uid = uid;
  on_server([&](mailimap* s) {
    ASSERT_EQ(mailimap_select(s, "Archive"), MAILIMAP_NO_ERROR);
    answered.copied_validity = s->imap_selection_info->sel_uidvalidity;
  });
  ASSERT_TRUE(imap_move(store, account, other_text, "Archive", secret, false, err, false, &place,
                        {.sent = answered}))
      << err;
  EXPECT_EQ(place.dest_uid, uid);

  EXPECT_FALSE(imap_move(store, account, m, "Archive", secret, false, err, true, &place,
                         {.sent = sent}));
  EXPECT_EQ(err, "message location unsettled: a peer op for the same message has not settled");
  EXPECT_EQ(place.in_source, 0);
  EXPECT_EQ(place.dest_uid, uid);

  // Below the floor lies what the destination held before; above it only
  // the correction, which looks otherwise. A row of the store under the
  // UID that is another message's is not the copy either.
  sent.uid_floor = uid + 1;
  EXPECT_FALSE(imap_move(store, account, m, "Archive", secret, false, err, false, &place,
                         {.sent = sent}));
  EXPECT_EQ(err, "message not found in source or destination");
  sent.uid_floor = uid;
  store_folder("Archive");
  ASSERT_TRUE(store.upsert_message(message("Archive", uid, "<other@x>")));
  EXPECT_FALSE(imap_move(store, account, m, "Archive", secret, false, err, false, &place,
                         {.sent = sent}));
  EXPECT_EQ(place.dest_uid, 0u);

  EXPECT_FALSE(imap_move(store, account, message("INBOX", uid, "<elsewhere@x>"), "Archive", secret,
                         false, err, false, &place));
  EXPECT_EQ(err, "message not found in source or destination");
  EXPECT_EQ(place.in_source, 0);
  EXPECT_EQ(place.dest_uid, 0u);

  // Without a Message-ID nothing identifies it in the destination: a
  // message there with the same UID number is another message.
  EXPECT_FALSE(imap_move(store, account, message("INBOX", uid, ""), "Archive", secret, false, err,
                         false));
  EXPECT_EQ(err, "message not found in source or destination");
  EXPECT_FALSE(imap_move(store, account, message("INBOX", uid, "<moved@x>"), "NoSuchFolder",
                         secret, false, err, false));
  EXPECT_EQ(err, "message not found in source or destination");

  // Under a UID of the engine's own and without a Message-ID, nothing
  // names it to the server: not found is not known, and the place stays
  // unknown, so no undo takes it for a message held nowhere.
  EXPECT_FALSE(imap_move(store, account, message("INBOX", -4, ""), "Archive", secret, false, err,
                         false, &place));
  EXPECT_EQ(err, "message has no server UID or Message-ID to find it by");
  EXPECT_EQ(place.in_source, -1);
  EXPECT_EQ(place.dest_uid, 0u);
}

// The server lists Everything \All, yet it holds only what was put there:
// moving into it copies, also for a provider whose labels are folders when
// its server does not say so. Only such a server keeps every message in
// its all-mail folder, and that cannot be shown here without losing mail.
TEST_F(ImapOps, MoveIntoAFolderListedAllCopiesTheMessage) {
  make_folder("Everything");
  store_folder("Everything", "\\All");
  store_folder("INBOX", "\\Inbox");
  store_folder("Trash", "\\Trash");
  Account labels = account;
  labels.provider_profile = "gmail";
  for (const Account& a : {account, labels}) {
    const std::string id = a.provider_profile.empty() ? "<selfhosted@x>" : "<labels@x>";
    SCOPED_TRACE(id);
    uint32_t uid = put("INBOX", mail(id));
    MovePlace place;
    ASSERT_TRUE(imap_move(store, a, message("INBOX", uid, id), "Everything", secret, false, err,
                          false, &place))
        << err;
    EXPECT_EQ(server_ids("Everything")[place.dest_uid], id);
    EXPECT_TRUE(ids_in("INBOX").empty());
  }
  EXPECT_EQ(ids_in("Everything").size(), 2u);
}

TEST_F(ImapOps, PermanentDeleteRemovesTheMessage) {
  uint32_t keep = put("INBOX", mail("<keep@x>"));
  uint32_t uid = put("INBOX", mail("<gone@x>"));
  ASSERT_TRUE(imap_delete_permanent(store, account, message("INBOX", uid, "<gone@x>"), secret,
                                    false, err))
      << err;
  EXPECT_EQ(server_ids("INBOX"), (std::map<uint32_t, std::string>{{keep, "<keep@x>"}}));

  struct Case {
    Message m;
    bool ok;
    const char* error;
  };
  const Case cases[] = {
      {message("NoSuchFolder", -3, "<local@x>"), true, ""},  // never on the server
      {message("NoSuchFolder", 0, ""), true, ""},
      {message("NoSuchFolder", 7, "<x@x>"), false, "SELECT failed"},
      {message("INBOX", uid, ""), true, ""},  // absent, nothing to look for elsewhere
  };
  for (const Case& c : cases) {
    err.clear();
    EXPECT_EQ(imap_delete_permanent(store, account, c.m, secret, false, err), c.ok)
        << c.m.folder_path;
    EXPECT_EQ(err, c.error) << c.m.folder_path << " " << c.m.uid;
  }
  EXPECT_EQ(ids_in("INBOX"), std::vector<std::string>{"<keep@x>"});
}

// A message gone from its folder has nothing left to delete: a copy in
// another folder is a message of its own, which nobody chose, and stays.
TEST_F(ImapOps, PermanentDeleteOfAMessageGoneFromItsFolderLeavesEveryOtherCopy) {
  make_folder("Parent/Child");
  for (const char* path : {"INBOX", "Sent", "Archive", "Parent/Child"}) store_folder(path);
  put("Archive", mail("<lost@x>"));
  put("Parent/Child", mail("<lost@x>"));
  put("Sent", mail("<lost@x>"));
  EXPECT_TRUE(imap_delete_permanent(store, account, message("INBOX", 1, "<lost@x>"), secret, false,
                                    err))
      << err;
  for (const char* path : {"Archive", "Parent/Child", "Sent"})
    EXPECT_EQ(ids_in(path), std::vector<std::string>{"<lost@x>"}) << path;
}

// Two messages share one Message-ID: a version and its correction. A
// change finds the one chosen by its UID while the folder keeps its
// UIDVALIDITY; once that UID is gone, the message is gone, whatever else
// carries its Message-ID. Where the UID cannot name it (a local row, a
// folder made anew), the message found by Message-ID must look as stored.
TEST_F(ImapOps, AMessageIsFoundByItsUidOrByItsMessageIdAndLookNeverByTheIdAlone) {
  auto report = [](const std::string& subject) {
    return "Message-ID: <report@x>\r\nFrom: Ann <ann@example.org>\r\nDate: Wed, 05 Mar 2025 "
           "10:00:00 +0000\r\nSubject: " + subject + "\r\n\r\nThe figures.\r\n";
  };
  const uint32_t v1 = put("INBOX", report("Report v1"));
  const uint32_t v2 = put("INBOX", report("Report v2 (corrected)"));
  uint32_t validity = 0;
  on_server([&](mailimap* s) {
    ASSERT_EQ(mailimap_select(s, "INBOX"), MAILIMAP_NO_ERROR);
    validity = s->imap_selection_info->sel_uidvalidity;
  });
  auto chosen = [&](int64_t uid, int64_t uidvalidity, const std::string& subject) {
    Message m = message("INBOX", uid, "<report@x>");
    m.uidvalidity = uidvalidity;
    m.subject = subject;
    m.from = "Ann <ann@example.org>";
    m.date_iso = "Wed, 05 Mar 2025 10:00:00 +0000";
    return m;
  };
  Message sent_copy = chosen(-5, 0, "Report");
  sent_copy.origin = MessageOrigin::sent;
  Message undescribed = chosen(0, 0, "");
  undescribed.date_iso.clear();
  struct Resolve {
    const char* what;
    Message m;
    int answer;
    uint32_t uid;
  };
  const Resolve resolves[] = {
      {"its UID", chosen(v2, validity, "Report v2 (corrected)"), 1, v2},
      {"its UID gone", chosen(999, validity, "Report v1"), 0, 0},
      {"a local row", chosen(0, 0, "Report v2 (corrected)"), 1, v2},
      {"a folder made anew", chosen(v1, validity + 1, "Report v2 (corrected)"), 1, v2},
      {"a look nobody has", chosen(0, 0, "Report v3"), 0, 0},
      {"the engine's sent copy", sent_copy, 1, v1},
      {"a message that tells nothing of itself", undescribed, 1, v1},
  };
  on_server([&](mailimap* s) {
    ASSERT_EQ(mailimap_select(s, "INBOX"), MAILIMAP_NO_ERROR);
    for (const Resolve& r : resolves) {
      uint32_t uid = 7;
      EXPECT_EQ(resolve_live_uid(s, r.m, uid), r.answer) << r.what;
      EXPECT_EQ(uid, r.uid) << r.what;
    }
  });

  // Deleting v1 takes v1 alone; deleting it again finds nothing left to do.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(imap_delete_permanent(store, account, chosen(v1, validity, "Report v1"), secret,
                                      false, err))
        << err;
    EXPECT_EQ(server_ids("INBOX"), (std::map<uint32_t, std::string>{{v2, "<report@x>"}}));
  }
}

TEST_F(ImapOps, AppendStoresTheTextSeen) {
  const std::string text = mail("<sent@x>", "sent copy");
  ASSERT_TRUE(imap_append(store, account, "Sent", text, secret, false, err)) << err;
  auto ids = server_ids("Sent");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids.begin()->second, "<sent@x>");
  EXPECT_EQ(server_flags("Sent", ids.begin()->first), std::set<std::string>{"\\Seen"});
  std::string raw;
  ASSERT_TRUE(imap_fetch_message_raw(account, message("Sent", ids.begin()->first, ""), secret,
                                     false, err, raw));
  EXPECT_EQ(raw, text);

  EXPECT_FALSE(imap_append(store, account, "NoSuchFolder", text, secret, false, err));
  EXPECT_EQ(err, "APPEND failed");
}

TEST_F(ImapOps, FolderCommandsAndTheirRefusals) {
  struct Case {
    std::function<bool(int*)> op;
    bool ok;
    int code;
    const char* error;  // how it begins: the server's text ends with its timing
  };
  auto create = [&](const char* path) {
    return [=, this](int* c) { return imap_create_folder(account, path, secret, false, err, c); };
  };
  auto rename = [&](const char* from, const char* to) {
    return [=, this](int* c) {
      return imap_rename_folder(account, from, to, secret, false, err, c);
    };
  };
  auto remove = [&](const char* path) {
    return [=, this](int* c) { return imap_delete_folder(account, path, secret, false, err, c); };
  };
  const Case cases[] = {
      {create("Projects"), true, MAILIMAP_NO_ERROR, ""},
      {create("Taken"), true, MAILIMAP_NO_ERROR, ""},
      {create("Projects"), false, 22, "CREATE failed (127.0.0.1 answered: Mailbox already exists"},
      {rename("Projects", "Work"), true, MAILIMAP_NO_ERROR, ""},
      {rename("Projects", "Other"), false, 30,
       "RENAME failed (127.0.0.1 answered: Mailbox doesn't exist: Projects"},
      {rename("Work", "Taken"), false, 30,
       "RENAME failed (127.0.0.1 answered: Target mailbox already exists"},
      {remove("Work"), true, MAILIMAP_NO_ERROR, ""},
      {remove("Work"), false, 23, "DELETE failed (127.0.0.1 answered: Mailbox doesn't exist: Work"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    int code = -1;
    err.clear();
    EXPECT_EQ(c.op(&code), c.ok) << i;
    EXPECT_EQ(code, c.code) << i;
    EXPECT_TRUE(err.starts_with(c.error)) << i << " " << err;
    EXPECT_EQ(err.empty(), *c.error == '\0') << i;
    EXPECT_EQ(imap_folder_op_refused(code), !c.ok) << i;
  }
  auto names = [&] {
    std::set<std::string> out;
    int n = 0;
    imap_refresh_folder_list(store, account, secret, false, err, n);
    for (const Folder& f : store.list_folders(account.id)) out.insert(f.path);
    return out;
  };
  // The session failing before the command leaves the code alone, and that
  // is no refusal.
  int code = -7;
  EXPECT_FALSE(imap_create_folder(account, "X", "wrong", false, err, &code));
  EXPECT_EQ(err, kLoginRefused);
  EXPECT_EQ(code, -7);
  EXPECT_TRUE(imap_create_folder(account, "NoCode", secret, false, err));
  EXPECT_TRUE(names().count("NoCode"));
}

TEST(ImapFolderOpRefused, OnlyTheServersNoOrBadToAFolderCommand) {
  for (int code : {22, 23, 30}) EXPECT_TRUE(imap_folder_op_refused(code)) << code;
  const int others[] = {MAILIMAP_NO_ERROR,        MAILIMAP_ERROR_STREAM,   MAILIMAP_ERROR_PARSE,
                        MAILIMAP_ERROR_BAD_STATE, MAILIMAP_ERROR_UID_COPY, MAILIMAP_ERROR_APPEND,
                        -1};
  for (int code : others) EXPECT_FALSE(imap_folder_op_refused(code)) << code;
}

TEST_F(ImapOps, LookupsAnswerMinusOneZeroOrOne) {
  uint32_t longer = put("INBOX", mail("<zabc@xy>"));
  uint32_t bare = put("INBOX", mail("abc@x"));
  uint32_t first = put("INBOX", mail("<twice@x>"));
  uint32_t second = put("INBOX", mail("<twice@x>"));
  uint32_t anonymous = put("INBOX", mail(""));
  on_server([&](mailimap* s) {
    uint32_t uid = 7;
    EXPECT_EQ(uid_presence(s, first), -1);  // nothing selected: the server refuses
    EXPECT_EQ(find_uid_by_message_id(s, "<twice@x>", uid), -1);
    ASSERT_EQ(mailimap_select(s, "INBOX"), MAILIMAP_NO_ERROR);
    EXPECT_EQ(uid_presence(s, first), 1);
    EXPECT_EQ(uid_presence(s, 999), 0);

    struct Find {
      std::string id;
      int answer;
      uint32_t uid;
    };
    const Find finds[] = {
        {"<twice@x>", 1, first},  // the smallest of several
        {"abc@x", 1, bare},       // not the longer Message-ID that contains it
        {"<zabc@xy>", 1, longer},
        {"<ZABC@XY>", 0, 0},      // the server's search ignores case; Message-IDs do not
        {"bc@x", 0, 0},
        {"", 0, 0},
        {"<nobody@x>", 0, 0},
        {"<twice@x>\r\nA1 LOGOUT", -1, 0},
    };
    for (const Find& f : finds) {
      uid = 7;
      EXPECT_EQ(find_uid_by_message_id(s, f.id, uid), f.answer) << f.id;
      EXPECT_EQ(uid, f.uid) << f.id;
    }

    struct Resolve {
      int64_t stored;
      std::string id;
      int answer;
      uint32_t uid;
    };
    const Resolve resolves[] = {
        {second, "<twice@x>", 1, second},   // stored UID still holds it
        {bare, "<twice@x>", 1, first},      // stored UID reassigned: found by Message-ID
        {999, "<twice@x>", 1, first},       // stored UID gone
        {0, "<twice@x>", 1, first},         // local row
        {anonymous, "", 1, anonymous},      // no Message-ID: the UID is all there is
        {999, "", 0, 0},
        {bare, "<nobody@x>", 0, 0},
        {anonymous, "<twice@x>", -1, 0},    // the envelope there has no Message-ID
        {int64_t{1} << 33, "<twice@x>", 1, first},
    };
    for (const Resolve& r : resolves) {
      uid = 7;
      EXPECT_EQ(resolve_live_uid(s, message("INBOX", r.stored, r.id), uid), r.answer)
          << r.stored << " " << r.id;
      EXPECT_EQ(uid, r.uid) << r.stored << " " << r.id;
    }
  });
}

// Another client changes a flag while the folder is selected: the server
// tells it, with the UID, as an unsolicited FETCH in the answer of the next
// command, here the UID FETCH of the Message-IDs. That FETCH carries no
// envelope and says nothing of the message's Message-ID.
TEST_F(ImapOps, MessageIdsOfUidsAreReadFromTheEnvelopesAlone) {
  const uint32_t with_id = put("INBOX", mail("<kept@x>"));
  const uint32_t without = put("INBOX", mail(""));
  on_server([&](mailimap* s) {
    ASSERT_TRUE(enable_condstore_qresync(s).qresync);
    ASSERT_EQ(mailimap_select(s, "INBOX"), MAILIMAP_NO_ERROR);
    on_server([&](mailimap* other) {
      ASSERT_EQ(mailimap_select(other, "INBOX"), MAILIMAP_NO_ERROR);
      for (uint32_t uid : {with_id, without})
        ASSERT_TRUE(imap_uid_store_flag(other, uid, mailimap_flag_new_flagged(), true));
    });
    std::map<uint32_t, std::string> ids;
    ASSERT_TRUE(message_ids_of_uids(s, {with_id, without, 999}, ids));
    EXPECT_EQ(ids, (std::map<uint32_t, std::string>{{with_id, "<kept@x>"}, {without, ""}}));
  });
}

TEST_F(ImapOps, VerifiedExpungeRemovesTheUidAndSaysWhenItCannot) {
  uint32_t uid = put("INBOX", mail("<a@x>"));
  uint32_t kept = put("INBOX", mail("<b@x>"));
  uint32_t marked = put("INBOX", mail("<c@x>"), true);
  on_server([&](mailimap* s) {
    EXPECT_FALSE(expunge_uid_verified(s, uid, true, err));  // nothing selected
    EXPECT_EQ(err, "UID STORE \\Deleted failed");
    ASSERT_EQ(mailimap_select(s, "INBOX"), MAILIMAP_NO_ERROR);
    EXPECT_TRUE(expunge_uid_verified(s, uid, true, err)) << err;
    EXPECT_EQ(uid_presence(s, uid), 0);
    EXPECT_EQ(uid_presence(s, kept), 1);
    EXPECT_EQ(uid_presence(s, marked), 1);  // UID EXPUNGE takes only its own UID
    EXPECT_TRUE(expunge_uid_verified(s, kept, false, err)) << err;
    EXPECT_EQ(uid_presence(s, marked), 0);  // a plain EXPUNGE takes every marked one
  });
}

// Unsafe values are refused before any connection: the account here points
// at a port nothing listens on, so anything sent would fail differently.
TEST(ImapOpsArgs, LineBreaksInNamesAndMessageIdsAreRefusedBeforeConnecting) {
  Account a;
  a.imap_host = "127.0.0.1";
  a.imap_port = 1;
  a.imap_tls = false;
  TempDir dir;
  Store store{dir.file("args.db")};
  const std::string bad = "INBOX\r\nA1 DELETE Archive";
  Message in_bad_folder;
  in_bad_folder.folder_path = bad;
  in_bad_folder.uid = 1;
  Message bad_id;
  bad_id.folder_path = "INBOX";
  bad_id.uid = 1;
  bad_id.message_id = "<a@x>\nA1 EXPUNGE";
  const std::string folder_refusal =
      "the folder name contains a line break or NUL byte; not sent to the IMAP server";
  const std::string id_refusal =
      "the Message-ID contains a line break or NUL byte; not sent to the IMAP server";
  std::string raw;
  int count = 0;
  int code = -9;
  std::string e;
  auto refused = [&](bool ok, const std::string& what) {
    EXPECT_FALSE(ok) << what;
    EXPECT_EQ(e, what + " contains a line break or NUL byte; not sent to the IMAP server");
    e.clear();
  };
  refused(imap_fetch_message_raw(a, in_bad_folder, "pw", false, e, raw), "the folder name");
  refused(imap_apply_flags(store, a, {in_bad_folder, true}, "pw", false, e), "the folder name");
  refused(imap_apply_flags(store, a, {bad_id, true}, "pw", false, e), "the Message-ID");
  refused(imap_move(store, a, in_bad_folder, "Archive", "pw", false, e, false), "the folder name");
  refused(imap_move(store, a, bad_id, "Archive", "pw", false, e, false), "the Message-ID");
  Message safe = bad_id;
  safe.message_id = "<a@x>";
  refused(imap_move(store, a, safe, bad, "pw", false, e, false), "the folder name");
  refused(imap_delete_permanent(store, a, in_bad_folder, "pw", false, e), "the folder name");
  refused(imap_delete_permanent(store, a, bad_id, "pw", false, e), "the Message-ID");
  refused(imap_append(store, a, bad, "text", "pw", false, e), "the folder name");
  refused(imap_create_folder(a, bad, "pw", false, e, &code), "the folder name");
  refused(imap_rename_folder(a, bad, "New", "pw", false, e, &code), "the folder name");
  refused(imap_rename_folder(a, "Old", "New\nA1 LOGOUT", "pw", false, e, &code),
          "the new folder name");
  refused(imap_delete_folder(a, std::string("Tr\0sh", 5), "pw", false, e, &code),
          "the folder name");
  EXPECT_EQ(code, -9);

  // The same account with safe values does try to connect.
  const std::string no_server =
      "cannot connect to the IMAP server: 127.0.0.1:1 refused the connection; check the port and "
      "that the server is running";
  EXPECT_FALSE(imap_move(store, a, safe, "Archive", "pw", false, e, false));
  EXPECT_EQ(e, no_server);
  EXPECT_FALSE(imap_refresh_folder_list(store, a, "pw", false, e, count));
  EXPECT_EQ(e, no_server);
}

}  // namespace
}  // namespace orvane
