// Fetch planning over 10k new UIDs, and the message store step over 10k
// fetched messages (no network): each is parsed, stored with its full-text
// row, and its attachment landed on disk.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "transport/imap_fetch.h"

namespace {

using namespace orvane;

// Doubles as the highest UID and the count each pass must store, since UIDs run from 1 to this
// number without gaps.
constexpr uint32_t kMessages = 10000;

void BM_PlanFetchBatches(benchmark::State& state) {
  // The seed is fixed, so every run plans over the same sizes and timings stay comparable.
  std::mt19937 rng(7);
  std::vector<uint32_t> uids;
  DeclaredSizes sizes;
  for (uint32_t uid = 1; uid <= kMessages; ++uid) {
    uids.push_back(uid);
    // The remainder is 0 to 399999, so sizes run from 1000 to 400999 bytes.
    sizes[uid] = 1000 + rng() % 400000;  // up to about 400 KB
  }
  for (auto _ : state) benchmark::DoNotOptimize(plan_fetch_batches(uids, sizes));
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_PlanFetchBatches)->Unit(benchmark::kMicrosecond);

// Builds message i purely from its number: 97 senders take turns, and every fifth message is a
// multipart with one attachment. Over UIDs 1 to 10000 that makes 2000 attachments.
std::string raw_message(uint32_t i) {
  std::string m = "From: Sender " + std::to_string(i % 97) + " <s" + std::to_string(i % 97) +
                  "@example.org>\r\nTo: me@example.org\r\nSubject: Quarterly numbers " +
                  std::to_string(i) +
                  "\r\nDate: Tue, 04 Mar 2025 10:00:00 +0000\r\nMessage-ID: <m" +
                  std::to_string(i) + "@example.org>\r\nMIME-Version: 1.0\r\n";
  std::string text;
  for (int line = 0; line < 20; ++line)
    text += "Line " + std::to_string(line) + " of a message about numbers and plans.\r\n";
  if (i % 5 != 0) return m + "Content-Type: text/plain; charset=utf-8\r\n\r\n" + text;
  return m +
         "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\n" +
         text +
         "--b\r\nContent-Type: application/octet-stream; name=\"a.bin\"\r\n"
         "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
         "Content-Transfer-Encoding: "
         "base64\r\n\r\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\r\n--b--\r\n";
}

// Wraps one static attribute for the answer lists. Callers fill either section or uid, according
// to type, and pass null or 0 for the other.
mailimap_msg_att_item* static_item(int type, mailimap_msg_att_body_section* section, uint32_t uid) {
  return mailimap_msg_att_item_new(
      MAILIMAP_MSG_ATT_ITEM_STATIC, nullptr,
      mailimap_msg_att_static_new(type, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr,
                                  nullptr, section, uid),
      nullptr);
}

// The answers to UID FETCH (UID FLAGS BODY.PEEK[]) of every message, in
// batches of 50 as the planner cuts them.
std::vector<clist*> fetch_answers() {
  std::vector<clist*> answers;
  for (uint32_t uid = 1; uid <= kMessages; ++uid) {
    // Opens a batch at UIDs 1, 51, 101 and so on, giving 200 lists. UID 1 must open the first one,
    // because answers.back() below needs a list to exist; a batch limit of 1 would never match.
    if (uid % kFetchBatchMaxUids == 1) answers.push_back(clist_new());
    clist* items = clist_new();
    clist_append(items, static_item(MAILIMAP_MSG_ATT_UID, nullptr, uid));
    clist* flags = clist_new();
    // Odd UIDs are seen; even ones carry an empty flag list.
    if (uid % 2)
      clist_append(flags,
                   mailimap_flag_fetch_new(MAILIMAP_FLAG_FETCH_OTHER, mailimap_flag_new_seen()));
    clist_append(items,
                 mailimap_msg_att_item_new(MAILIMAP_MSG_ATT_ITEM_DYNAMIC,
                                           mailimap_msg_att_dynamic_new(flags), nullptr, nullptr));
    std::string raw = raw_message(uid);
    MMAPString* body = mmap_string_new_len(raw.data(), raw.size());
    // The body section keeps only the character pointer, and the reference registers the string
    // under that pointer. It must therefore come after the content is complete, as growing the
    // string could move it.
    mmap_string_ref(body);  // so that freeing the answer releases it
    clist_append(items, static_item(MAILIMAP_MSG_ATT_BODY_SECTION,
                                    mailimap_msg_att_body_section_new(mailimap_section_new(nullptr),
                                                                      0, body->str, raw.size()),
                                    0));
    clist_append(answers.back(), mailimap_msg_att_new(items));
  }
  return answers;
}

// The answers are built once and shared by all iterations, so storing them must leave them intact.
// Each iteration gets its own directory and database; only the store calls are timed.
void BM_StoreFetched(benchmark::State& state) {
  std::vector<clist*> answers = fetch_answers();
  std::unordered_set<uint32_t> requested;
  for (uint32_t uid = 1; uid <= kMessages; ++uid) requested.insert(uid);
  for (auto _ : state) {
    state.PauseTiming();
    char tmpl[] = "/tmp/orvane-bench-fetch-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    // Set before any message is stored, so attachments land in this iteration's directory and go
    // away with it.
    setenv("ORVANE_ATTACHMENTS_DIR", (dir + "/attachments").c_str(), 1);
    {
      // Lives in an inner block so that the database is closed before its directory is removed.
      Store store(dir + "/engine.db");
      Account account;
      account.id = "acct-bench";
      std::string err;
      store.add_account(account, err);
      Folder inbox;
      inbox.account_id = account.id;
      inbox.path = "INBOX";
      store.upsert_folder(inbox);
      // These three start empty for each iteration but carry over between its batches, so added
      // ends as the total checked below.
      std::unordered_set<uint32_t> fetched;
      FolderFetch folder;
      int32_t added = 0;
      state.ResumeTiming();
      for (clist* answer : answers)
        imap_store_fetched(store, answer, account.id, "INBOX", requested, fetched, folder, added);
      state.PauseTiming();
      if (added != static_cast<int32_t>(kMessages)) state.SkipWithError("not every message stored");
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  for (clist* answer : answers) mailimap_fetch_list_free(answer);
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StoreFetched)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
