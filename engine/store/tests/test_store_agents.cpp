/*
 * Exercises what the store keeps for agents: their records, grants, audit rows, settings,
 * questions and sends. The fixture builds records with fixed fields so that a test names only the
 * values it is about. The larger part follows a send from waiting or held to released, recalled or
 * rejected, together with the queue item and draft it is linked to. Those tests check that send
 * and item change together or not at all, and that a step from the wrong status changes nothing.
 * Times are plain numbers passed in by the tests, so no result depends on the clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "store/sql.h"
#include "store/store.h"
#include "store/tests/temp_dir.h"

namespace orvane {
namespace {

class AgentsTest : public testing::Test {
 protected:
  // The store is opened by its member initialiser, which can only report trouble through
  // store_error. Stopping here keeps a failed open from showing up as many unrelated failures.
  void SetUp() override { ASSERT_EQ(store.store_error, ""); }

  // Hash and creation time are parameters because lookup and list order depend on them. revoked is
  // left at its default.
  AgentRecord agent(const std::string& id, const std::string& hash, int64_t created_at) {
    AgentRecord a;
    a.id = id;
    a.name = "Agent " + id;
    a.preset = "assistant";
    a.token_hash = hash;
    a.created_at = created_at;
    return a;
  }

  // Returns the store's answer instead of asserting it, so the same helper serves for rows that
  // must be refused.
  bool audit(const std::string& id, int64_t ts, const std::string& agent_id = "agt-1") {
    AgentAudit a;
    a.id = id;
    a.ts = ts;
    a.agent_id = agent_id;
    a.tool = "list_messages";
    a.result = "ok";
    return store.agent_audit_add(a);
  }

  // Reduces the rows to their ids in the order the store returned them, so one comparison checks
  // both selection and order.
  std::vector<std::string> audit_ids(const std::string& agent_id, int32_t limit) {
    std::vector<std::string> out;
    for (const AgentAudit& a : store.agent_audit_list(agent_id, limit)) out.push_back(a.id);
    return out;
  }

  AgentQuestion question(const std::string& id, const std::string& agent_id, int64_t created_at) {
    AgentQuestion q;
    q.id = id;
    q.agent_id = agent_id;
    q.account_id = "acc-1";
    q.text = "Which invoices are overdue?";
    q.status = "pending";
    q.created_at = created_at;
    return q;
  }

  // The draft id is derived from the send id, so different sends carry different drafts unless a
  // test overrides it. No draft or queue item is stored here and queue_id stays unset; add_held
  // does that work.
  AgentSend send(const std::string& id, const std::string& status, int64_t created_at,
                 int64_t release_at = 0, const std::string& agent_id = "agt-1") {
    AgentSend s;
    s.id = id;
    s.agent_id = agent_id;
    s.account_id = "acc-1";
    s.draft_id = "dft-" + id;
    s.to_list = "a@example.org, b@example.org";
    s.subject = "Report";
    s.status = status;
    s.created_at = created_at;
    s.release_at = release_at;
    return s;
  }

  // The item must carry the same id as the send's queue_id, since that is the only link between
  // them. Callers set both.
  QueueItem held_item(const std::string& id) {
    QueueItem q;
    q.id = id;
    q.account_id = "acc-1";
    q.kind = "send";
    q.status = "held";
    q.created_at = 1;
    return q;
  }
  // The draft a send carries ("dft-" and its id).
  void add_draft(const std::string& send_id) {
    Draft d;
    d.id = "dft-" + send_id;
    d.account_id = "acc-1";
    ASSERT_TRUE(store.save_draft(d));
  }
  // A send held with its draft and its queue item (in item_status) stored.
  void add_held(const std::string& id, const std::string& queue_id, int64_t release_at,
                const std::string& item_status = "held") {
    // Stores draft, send and item as one linked set. The window starts at 0 and the cap is 100,
    // far above what a test adds, so the cap cannot be what refuses the send. item_status lets a
    // test begin with an item that has already left "held".
    add_draft(id);
    AgentSend s = send(id, "held", 1, release_at);
    s.queue_id = queue_id;
    QueueItem q = held_item(queue_id);
    q.status = item_status;
    ASSERT_EQ(store.agent_send_add_capped(s, 0, 100, q), CappedSendResult::added);
  }
  // Gives an empty string when there is no such send, so a test can check for absence and for a
  // status in the same way. item_status does the same for queue items.
  std::string status_of(const std::string& id) {
    AgentSend s;
    return store.agent_send_get(id, s) ? s.status : "";
  }
  std::string item_status(const std::string& id) {
    QueueItem q;
    return store.queue_get(id, q) ? q.status : "";
  }

  std::vector<std::string> send_ids(const std::vector<AgentSend>& sends) {
    std::vector<std::string> out;
    for (const AgentSend& s : sends) out.push_back(s.id);
    return out;
  }

  // dir comes first because the store's path is taken from it, and so that the store is destroyed
  // before it.
  TempDir dir;
  Store store{dir.file("agents.db")};
};

TEST_F(AgentsTest, AgentsAreFoundByIdAndHashAndStayListedWhenRevoked) {
  const std::string hash(64, 'a');
  ASSERT_TRUE(store.agent_create(agent("agt-2", std::string(64, 'b'), 200)));
  ASSERT_TRUE(store.agent_create(agent("agt-1", hash, 100)));
  // The hash is new and only the id repeats, so the refusal must come from the id.
  EXPECT_FALSE(store.agent_create(agent("agt-1", std::string(64, 'c'), 300)));

  ASSERT_TRUE(store.agent_revoke("agt-1"));
  AgentRecord got;
  // A revoked agent is still found by its hash, with revoked set. The lookup alone therefore does
  // not decide access: a caller has to look at the flag too.
  ASSERT_TRUE(store.agent_get_by_token_hash(hash, got));
  EXPECT_EQ(got.id, "agt-1");
  EXPECT_EQ(got.name, "Agent agt-1");
  EXPECT_EQ(got.preset, "assistant");
  EXPECT_EQ(got.created_at, 100);
  EXPECT_TRUE(got.revoked);

  std::vector<std::string> ids;
  for (const AgentRecord& a : store.agent_list()) ids.push_back(a.id);
  // agt-2 was created first but carries time 200 against 100, so the list follows created_at and
  // not the order of insertion.
  EXPECT_EQ(ids, (std::vector<std::string>{"agt-1", "agt-2"}));

  const std::string fresh(64, 'd');
  ASSERT_TRUE(store.agent_set_token_hash("agt-2", fresh));
  // Setting a new hash replaces the old one, so the previous hash stops matching at once.
  EXPECT_FALSE(store.agent_get_by_token_hash(std::string(64, 'b'), got));
  ASSERT_TRUE(store.agent_get_by_token_hash(fresh, got));
  EXPECT_EQ(got.id, "agt-2");

  // Changing an agent that does not exist counts as success, as the wanted end state cannot be
  // told from a row that was never there. Only the lookups report absence.
  EXPECT_TRUE(store.agent_revoke("agt-missing"));
  EXPECT_TRUE(store.agent_set_token_hash("agt-missing", fresh));
  AgentRecord untouched;
  untouched.id = "keep";
  EXPECT_FALSE(store.agent_get("agt-missing", untouched));
  EXPECT_EQ(untouched.id, "keep");
}

TEST_F(AgentsTest, AnEmptyHashNeverAuthenticates) {
  ASSERT_TRUE(store.agent_create(agent("agt-1", "", 100)));
  AgentRecord got;
  EXPECT_FALSE(store.agent_get_by_token_hash("", got));
}

TEST_F(AgentsTest, GrantTierIsNoneWithoutARowAndFollowsSetAndClear) {
  EXPECT_EQ(store.agent_grant_tier("agt-1", "acc-1"), "none");
  ASSERT_TRUE(store.agent_set_grant("agt-1", "acc-1", "read", 10));
  EXPECT_EQ(store.agent_grant_tier("agt-1", "acc-1"), "read");
  // A second grant for the same pair overwrites the first: the tier goes from "read" to "send" and
  // updated_at from 10 to 20, with no second row.
  ASSERT_TRUE(store.agent_set_grant("agt-1", "acc-1", "send", 20));
  // An explicit "none" is kept as a row and is listed, although agent_grant_tier answers the same
  // as for a pair without one.
  ASSERT_TRUE(store.agent_set_grant("agt-1", "acc-0", "none", 5));
  ASSERT_TRUE(store.agent_set_grant("agt-2", "acc-1", "organize", 5));

  std::vector<AgentGrant> grants = store.agent_grants("agt-1");
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].account_id, "acc-0");
  EXPECT_EQ(grants[0].tier, "none");
  EXPECT_EQ(grants[1].account_id, "acc-1");
  EXPECT_EQ(grants[1].tier, "send");
  EXPECT_EQ(grants[1].updated_at, 20);

  // Clears by account across agents, so agt-1 and agt-2 both lose acc-1. The grant of agt-1 for
  // acc-0 stays, which is the one row counted below.
  ASSERT_TRUE(store.agent_clear_grants_for_account("acc-1"));
  EXPECT_EQ(store.agent_grant_tier("agt-1", "acc-1"), "none");
  EXPECT_EQ(store.agent_grant_tier("agt-2", "acc-1"), "none");
  EXPECT_EQ(store.agent_grants("agt-1").size(), 1u);
  ASSERT_TRUE(store.agent_clear_grants("agt-1"));
  EXPECT_TRUE(store.agent_grants("agt-1").empty());
  EXPECT_TRUE(store.agent_clear_grants("agt-1"));
}

// Rows list in the order they were written, the last first: rows of one
// second by their writing, not by their random ids.
TEST_F(AgentsTest, AuditListsTheLastWrittenFirstAndPruneKeepsTheCutoffSecond) {
  ASSERT_TRUE(audit("aud-d", 50));
  ASSERT_TRUE(audit("aud-a", 100));
  ASSERT_TRUE(audit("aud-c", 200, "agt-2"));
  ASSERT_TRUE(audit("aud-b", 200));
  EXPECT_FALSE(audit("aud-a", 300));

  // An empty agent id means all agents. The newest two are aud-b and aud-c: both have time 200,
  // and aud-b was written later.
  EXPECT_EQ(audit_ids("", 2), (std::vector<std::string>{"aud-b", "aud-c"}));
  // A limit of -1 means no limit.
  EXPECT_EQ(audit_ids("agt-1", -1), (std::vector<std::string>{"aud-b", "aud-a", "aud-d"}));
  AgentAudit first = store.agent_audit_list("agt-2", 10).at(0);
  EXPECT_EQ(first.ts, 200);
  EXPECT_EQ(first.tool, "list_messages");
  EXPECT_EQ(first.result, "ok");

  // Paged on from a row: those written before it.
  auto ids_before = [&](const std::string& agent_id, const std::string& before) {
    std::vector<std::string> out;
    for (const AgentAudit& a : store.agent_audit_list(agent_id, -1, before)) out.push_back(a.id);
    return out;
  };
  // aud-c was the third row written, so only the first two, aud-a and aud-d, come before it. aud-b
  // has the same second but was written later and must not appear.
  EXPECT_EQ(ids_before("", "aud-c"), (std::vector<std::string>{"aud-a", "aud-d"}));
  // The row paged from belongs to agt-1 while the list is for agt-2. It serves only as a position,
  // and the agent filter applies to the rows returned.
  EXPECT_EQ(ids_before("agt-2", "aud-b"), std::vector<std::string>{"aud-c"});
  // An unknown position gives an empty page, not the first one, so a caller who pages on cannot
  // start over by accident.
  EXPECT_TRUE(ids_before("", "aud-none").empty());
  EXPECT_TRUE(store.agent_audit_exists("aud-c"));
  EXPECT_FALSE(store.agent_audit_exists("aud-none"));

  EXPECT_EQ(store.agent_audit_prune(100), 1);  // only aud-d is older
  EXPECT_EQ(audit_ids("", -1), (std::vector<std::string>{"aud-b", "aud-c", "aud-a"}));
  // Prune and clear return the number of rows they removed. Of four rows one was pruned, so three
  // are left here.
  EXPECT_EQ(store.agent_audit_clear(), 3);
  EXPECT_EQ(store.agent_audit_clear(), 0);
  EXPECT_EQ(store.agent_audit_prune(1000), 0);
}

TEST_F(AgentsTest, MetaReturnsStoredValuesIncludingEmptyElseTheDefault) {
  EXPECT_EQ(store.agent_meta_get("send_cap:agt-1", "10"), "10");
  ASSERT_TRUE(store.agent_meta_set("send_cap:agt-1", "3"));
  // The second argument is used only while the key has no row. Setting an existing key replaces
  // its value in place.
  EXPECT_EQ(store.agent_meta_get("send_cap:agt-1", "10"), "3");
  ASSERT_TRUE(store.agent_meta_set("send_cap:agt-1", ""));
  EXPECT_EQ(store.agent_meta_get("send_cap:agt-1", "10"), "");
}

TEST_F(AgentsTest, QuestionsAreAnsweredOnceAndOnlyByTheirAgent) {
  ASSERT_TRUE(store.agent_question_add(question("asq-1", "agt-1", 10)));
  ASSERT_TRUE(store.agent_question_add(question("asq-2", "agt-1", 30)));
  ASSERT_TRUE(store.agent_question_add(question("asq-3", "agt-2", 20)));

  // A wrong agent, an unknown id and a question already answered all give wrong_status, so the
  // caller cannot tell these cases apart from the result.
  EXPECT_EQ(store.agent_question_answer("asq-1", "agt-2", "wrong agent", 40),
            SendChange::wrong_status);
  EXPECT_EQ(store.agent_question_answer("asq-missing", "agt-1", "x", 40), SendChange::wrong_status);
  ASSERT_EQ(store.agent_question_answer("asq-1", "agt-1", "Three.", 50), SendChange::changed);
  EXPECT_EQ(store.agent_question_answer("asq-1", "agt-1", "Again.", 60), SendChange::wrong_status);

  AgentQuestion got;
  ASSERT_TRUE(store.agent_question_get("asq-1", got));
  EXPECT_EQ(got.answer, "Three.");
  EXPECT_EQ(got.status, "answered");
  EXPECT_EQ(got.answered_at, 50);
  EXPECT_EQ(got.text, "Which invoices are overdue?");
  EXPECT_EQ(got.account_id, "acc-1");

  auto ids = [](const std::vector<AgentQuestion>& qs) {
    std::vector<std::string> out;
    for (const AgentQuestion& q : qs) out.push_back(q.id);
    return out;
  };
  // With true only questions still pending are returned; with false answered ones come too, newest
  // first.
  EXPECT_EQ(ids(store.agent_questions_for_agent("agt-1", true)),
            (std::vector<std::string>{"asq-2"}));
  EXPECT_EQ(ids(store.agent_questions_for_agent("agt-1", false)),
            (std::vector<std::string>{"asq-2", "asq-1"}));
  // This list covers all agents. Times 30 and 20 fill the limit of 2, and asq-1 with time 10 drops
  // off.
  EXPECT_EQ(ids(store.agent_questions_list(2)), (std::vector<std::string>{"asq-2", "asq-3"}));

  ASSERT_TRUE(store.agent_question_delete("asq-2"));
  // Deleting again succeeds, so the result does not tell whether a row was there.
  EXPECT_TRUE(store.agent_question_delete("asq-2"));
  EXPECT_FALSE(store.agent_question_get("asq-2", got));
}

TEST_F(AgentsTest, SendRoundTripsAndUpdateChangesOnlyTheDecision) {
  AgentSend s = send("ags-1", "held", 100, 160);
  s.queue_id = "op-1";
  s.message_id = "<m@x>";
  s.strict = true;
  ASSERT_TRUE(store.agent_send_add(s));
  EXPECT_FALSE(store.agent_send_add(s));

  // Changes fields of both kinds in one copy. Agent, subject, strict and creation time must keep
  // their stored values, while status, detail, queue_id and decided_at must take the new ones.
  AgentSend change = s;
  change.agent_id = "agt-other";
  change.subject = "Changed";
  change.strict = false;
  change.created_at = 1;
  change.status = "released";
  change.detail = "released at undo-window end";
  change.queue_id = "op-2";
  change.decided_at = 170;
  ASSERT_TRUE(store.agent_send_update(change));

  AgentSend got;
  ASSERT_TRUE(store.agent_send_get("ags-1", got));
  EXPECT_EQ(got.agent_id, "agt-1");
  EXPECT_EQ(got.draft_id, "dft-ags-1");
  EXPECT_EQ(got.message_id, "<m@x>");
  EXPECT_EQ(got.to_list, "a@example.org, b@example.org");
  EXPECT_EQ(got.subject, "Report");
  EXPECT_TRUE(got.strict);
  EXPECT_EQ(got.created_at, 100);
  EXPECT_EQ(got.status, "released");
  EXPECT_EQ(got.detail, "released at undo-window end");
  EXPECT_EQ(got.queue_id, "op-2");
  EXPECT_EQ(got.release_at, 160);
  EXPECT_EQ(got.decided_at, 170);

  change.id = "ags-missing";
  // Unlike agent_revoke, an update of a send without a row is reported as a failure.
  EXPECT_FALSE(store.agent_send_update(change));
}

TEST_F(AgentsTest, SendListIsNewestFirstOfOneOrAllAgents) {
  ASSERT_TRUE(store.agent_send_add(send("ags-a", "held", 100)));
  ASSERT_TRUE(store.agent_send_add(send("ags-b", "held", 200)));
  ASSERT_TRUE(store.agent_send_add(send("ags-c", "held", 200, 0, "agt-2")));
  // ags-b and ags-c share time 200. ags-c, later written and higher in id, comes first, and the
  // limit of 2 cuts off ags-a.
  EXPECT_EQ(send_ids(store.agent_send_list("", 2)), (std::vector<std::string>{"ags-c", "ags-b"}));
  EXPECT_EQ(send_ids(store.agent_send_list("agt-1", 10)),
            (std::vector<std::string>{"ags-b", "ags-a"}));
}

TEST_F(AgentsTest, CountSinceExcludesRecalledRejectedAndTheBoundarySecond) {
  // With 1000 as the given time, 1001, 1500 and 2000 count and make 3. The recalled and rejected
  // rows lie inside the window, so only their status keeps them out. 1000 and 999 are out by time,
  // because the comparison is strict.
  const struct {
    const char* id;
    const char* status;
    int64_t created_at;
  } rows[] = {
      {"ags-1", "awaiting_confirmation", 1001},
      {"ags-2", "held", 1500},
      {"ags-3", "released", 2000},
      {"ags-4", "recalled", 1600},
      {"ags-5", "rejected", 1700},
      {"ags-6", "held", 1000},  // exactly at the given time: not counted
      {"ags-7", "released", 999},
  };
  for (const auto& r : rows) ASSERT_TRUE(store.agent_send_add(send(r.id, r.status, r.created_at)));
  ASSERT_TRUE(store.agent_send_add(send("ags-8", "held", 1800, 0, "agt-2")));
  EXPECT_EQ(store.agent_send_count_since("agt-1", 1000), 3);
  EXPECT_EQ(store.agent_send_count_since("agt-2", 1000), 1);
  EXPECT_EQ(store.agent_send_count_since("agt-3", 0), 0);
}

TEST_F(AgentsTest, SendsDueAreHeldOnesWhoseTimeHasComeEarliestFirst) {
  // At time 300 the sends with release times 100 and 300 are due, while 301 and 500 are not. The
  // waiting and the released send have release time 0, so only their status excludes them. The
  // latest is inserted first, to show that the result is sorted by release time.
  ASSERT_TRUE(store.agent_send_add(send("ags-late", "held", 1, 500)));
  ASSERT_TRUE(store.agent_send_add(send("ags-now", "held", 1, 300)));
  ASSERT_TRUE(store.agent_send_add(send("ags-early", "held", 1, 100)));
  ASSERT_TRUE(store.agent_send_add(send("ags-future", "held", 1, 301)));
  ASSERT_TRUE(store.agent_send_add(send("ags-waiting", "awaiting_confirmation", 1, 0)));
  ASSERT_TRUE(store.agent_send_add(send("ags-done", "released", 1, 0)));
  EXPECT_EQ(send_ids(store.agent_sends_due(300)),
            (std::vector<std::string>{"ags-early", "ags-now"}));
}

TEST_F(AgentsTest, CappedAddRefusesAtTheCapAndRecalledSendsFreeTheirPlace) {
  // The arguments after the send are the start of the counted window and the cap. All sends here
  // have time 100, after 0, so each one counts.
  ASSERT_EQ(store.agent_send_add_capped(send("ags-1", "held", 100), 0, 2), CappedSendResult::added);
  ASSERT_EQ(store.agent_send_add_capped(send("ags-2", "held", 100), 0, 2), CappedSendResult::added);
  EXPECT_EQ(store.agent_send_add_capped(send("ags-3", "held", 100), 0, 2),
            CappedSendResult::cap_reached);
  // A cap of 0 allows nothing; it does not mean unlimited.
  EXPECT_EQ(store.agent_send_add_capped(send("ags-3", "held", 100), 0, 0),
            CappedSendResult::cap_reached);

  // Two sends counted against a cap of 2. Recalling one brings the count down to 1, so ags-3 fits
  // afterwards. In the last call the cap of 10 is well clear of the count, so only the repeated id
  // can be what fails.
  AgentSend recalled = send("ags-1", "recalled", 100);
  ASSERT_TRUE(store.agent_send_update(recalled));
  EXPECT_EQ(store.agent_send_add_capped(send("ags-3", "held", 100), 0, 2), CappedSendResult::added);
  // A row that cannot be written is a failure, not a cap.
  EXPECT_EQ(store.agent_send_add_capped(send("ags-3", "held", 100), 0, 10),
            CappedSendResult::failed);
}

TEST_F(AgentsTest, CappedAddStoresTheSendWithItsItemOrNothing) {
  add_held("ags-1", "op-1", 500);
  EXPECT_EQ(item_status("op-1"), "held");
  // A sync's release of held items leaves the item of a held send alone.
  EXPECT_EQ(store.queue_release_held("acc-1"), 0);

  // An item that cannot be stored takes the send with it.
  AgentSend s = send("ags-2", "held", 1, 500);
  // op-1 already exists, so the item cannot be inserted. The send itself has a new id and its own
  // draft, so its absence afterwards shows that the two writes are undone together.
  s.queue_id = "op-1";
  EXPECT_EQ(store.agent_send_add_capped(s, 0, 100, held_item("op-1")), CappedSendResult::failed);
  EXPECT_EQ(status_of("ags-2"), "");

  // A draft on its way is not sent again until its send is decided.
  AgentSend again = send("ags-3", "held", 1, 500);
  // Send id and queue id are new and only the draft repeats, so draft_pending can only come from
  // the draft. Once ags-1 is recalled, the very same call is accepted.
  again.draft_id = "dft-ags-1";
  again.queue_id = "op-3";
  EXPECT_EQ(store.agent_send_add_capped(again, 0, 100, held_item("op-3")),
            CappedSendResult::draft_pending);
  EXPECT_EQ(item_status("op-3"), "");
  ASSERT_EQ(store.agent_send_recall("ags-1", 10), SendChange::changed);
  EXPECT_EQ(store.agent_send_add_capped(again, 0, 100, held_item("op-3")),
            CappedSendResult::added);
}

TEST_F(AgentsTest, StatusMovesOnlyFromTheStatusTheyStartFrom) {
  // Two approvals of one waiting send: the second queues nothing.
  ASSERT_TRUE(store.agent_send_add(send("ags-1", "awaiting_confirmation", 1)));
  // The record handed in still says "awaiting_confirmation"; the approval itself sets "held" and
  // takes over queue id, message id and release time from it.
  AgentSend approved = send("ags-1", "awaiting_confirmation", 1, 160);
  approved.queue_id = "op-1";
  approved.message_id = "msg-1@example.org";
  ASSERT_EQ(store.agent_send_approve(approved, held_item("op-1")), SendChange::changed);
  AgentSend got;
  ASSERT_TRUE(store.agent_send_get("ags-1", got));
  EXPECT_EQ(got.status, "held");
  EXPECT_EQ(got.queue_id, "op-1");
  EXPECT_EQ(got.message_id, "msg-1@example.org");
  EXPECT_EQ(got.release_at, 160);
  // An approval is not yet the final decision: decided_at stays 0 until the send is recalled or
  // released.
  EXPECT_EQ(got.decided_at, 0);
  approved.queue_id = "op-2";
  EXPECT_EQ(store.agent_send_approve(approved, held_item("op-2")), SendChange::wrong_status);
  EXPECT_EQ(item_status("op-2"), "");
  // Reject works only on a send still waiting for confirmation. Once held, it has to be recalled
  // instead, because it then has a queue item to remove.
  EXPECT_EQ(store.agent_send_reject("ags-1", 10), SendChange::wrong_status);
  EXPECT_EQ(status_of("ags-1"), "held");

  // A recall removes the held item; approving or recalling after it
  // changes nothing.
  ASSERT_EQ(store.agent_send_recall("ags-1", 20), SendChange::changed);
  ASSERT_TRUE(store.agent_send_get("ags-1", got));
  EXPECT_EQ(got.status, "recalled");
  EXPECT_EQ(got.decided_at, 20);
  EXPECT_EQ(item_status("op-1"), "");
  approved.queue_id = "op-3";
  EXPECT_EQ(store.agent_send_approve(approved, held_item("op-3")), SendChange::wrong_status);
  EXPECT_EQ(store.agent_send_recall("ags-1", 30), SendChange::wrong_status);
  EXPECT_EQ(status_of("ags-1"), "recalled");
  // op-1 went with the recall, and op-2 and op-3 were never stored because their approvals were
  // refused, so the queue must be empty for all accounts.
  EXPECT_EQ(store.queue_list("").size(), 0u);

  // A waiting send is rejected or recalled once.
  ASSERT_TRUE(store.agent_send_add(send("ags-2", "awaiting_confirmation", 1)));
  EXPECT_EQ(store.agent_send_reject("ags-2", 40), SendChange::changed);
  EXPECT_EQ(store.agent_send_recall("ags-2", 40), SendChange::wrong_status);
  EXPECT_EQ(status_of("ags-2"), "rejected");

  // An item a pass already took is not recalled.
  add_held("ags-3", "op-4", 500, "processing");
  // Both rows must stay as they were. Marking the send as recalled here would claim that mail was
  // stopped which a pass may already be sending.
  EXPECT_EQ(store.agent_send_recall("ags-3", 50), SendChange::wrong_status);
  EXPECT_EQ(status_of("ags-3"), "held");
  EXPECT_EQ(item_status("op-4"), "processing");
}

TEST_F(AgentsTest, ReleaseOfDueSendsLetsTheirHeldItemsGo) {
  // Each send below stands for one case of the release at time 300. They must be set up before
  // that call, and the sends with deleted drafts need add_held first, because it stores the draft.
  add_held("ags-due", "op-due", 100);
  add_held("ags-later", "op-later", 301);
  add_held("ags-recalled", "op-recalled", 100);
  add_held("ags-gone", "op-gone", 100, "pending");
  // This send has a draft but no queue_id, so there is no item to let go. Its release time of 0
  // makes it due at once.
  add_draft("ags-no-item");
  ASSERT_TRUE(store.agent_send_add(send("ags-no-item", "held", 1, 0)));
  ASSERT_EQ(store.agent_send_recall("ags-recalled", 50), SendChange::changed);
  // Sends whose draft the user deleted: one whose item is still held does
  // not go; one whose item was let go meanwhile cannot be stopped.
  add_held("ags-withdrawn", "op-withdrawn", 100);
  add_held("ags-withdrawn-late", "op-withdrawn-late", 100, "pending");
  for (const char* id : {"dft-ags-withdrawn", "dft-ags-withdrawn-late"})
    ASSERT_TRUE(store.delete_draft(id));

  // The four are ags-due, ags-gone, ags-no-item and ags-withdrawn-late. ags-withdrawn is also
  // settled in this call but ends as recalled, so it is not counted. ags-later is due only at 301,
  // and ags-recalled is no longer held.
  EXPECT_EQ(store.agent_sends_release_due(300), 4);
  const struct {
    const char* send;
    const char* status;
    const char* detail;
    int64_t decided_at;
    const char* item;
    const char* item_status;
  } want[] = {
      {"ags-due", "released", "released at undo-window end", 300, "op-due", "pending"},
      {"ags-later", "held", "", 0, "op-later", "held"},
      {"ags-recalled", "recalled", "", 50, "op-recalled", ""},
      {"ags-gone", "released", "released (queue item already gone)", 300, "op-gone", "pending"},
      {"ags-no-item", "released", "released (queue item already gone)", 300, "", ""},
      {"ags-withdrawn", "recalled", "draft deleted before release", 300, "op-withdrawn", ""},
      {"ags-withdrawn-late", "released", "released (queue item already gone)", 300,
       "op-withdrawn-late", "pending"},
  };
  for (const auto& w : want) {
    AgentSend got;
    ASSERT_TRUE(store.agent_send_get(w.send, got)) << w.send;
    EXPECT_EQ(got.status, w.status) << w.send;
    EXPECT_EQ(got.detail, w.detail) << w.send;
    EXPECT_EQ(got.decided_at, w.decided_at) << w.send;
    // The send without a queue item has nothing to look up here.
    if (*w.item) {
      EXPECT_EQ(item_status(w.item), w.item_status) << w.send;
    }
  }
  // The first call moved every due send out of "held", so running it again at the same time finds
  // nothing. A periodic caller may repeat it without counting a send twice.
  EXPECT_EQ(store.agent_sends_release_due(300), 0);
}

TEST_F(AgentsTest, ParallelCappedAddsNeverPassTheCap) {
  // 80 attempts compete for 5 places, so the cap is certain to be reached while the threads are
  // running.
  constexpr int kThreads = 8;
  constexpr int kPerThread = 10;
  constexpr int64_t kCap = 5;
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run. The rest
    // is captured by reference, which holds because the threads are joined before those locals
    // end.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kPerThread; ++k) {
        // Thread and step number make each id unique, and with it the draft id, so no attempt
        // fails for any reason but the cap.
        AgentSend s = send("ags-" + std::to_string(t) + "-" + std::to_string(k), "held", 100);
        if (store.agent_send_add_capped(s, 0, kCap) == CappedSendResult::added) ++added;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Exactly 5, not merely at most 5, as nothing is recalled meanwhile. If counting and inserting
  // were separate steps, two threads could both see 4 and both insert, giving 6. The second check
  // reads the table, so the reported results and the stored rows must agree.
  EXPECT_EQ(added.load(), kCap);
  EXPECT_EQ(store.agent_send_count_since("agt-1", 0), kCap);
}

}  // namespace
}  // namespace orvane
