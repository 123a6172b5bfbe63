#pragma once
// Rows of the agent tables: registered agents, their per-account tiers, the
// audit log of their calls, the user's questions to them and the sends they
// request. The store keeps them; the agent gateway gives them meaning.

#include <cstdint>
#include <string>

namespace orvane {

struct AgentRecord {
  std::string id;  // "agt-..."
  std::string name;
  std::string preset;
  // Lower-case hex SHA-256 of the agent's current token. The token itself
  // never reaches the store.
  std::string token_hash;
  int64_t created_at = 0;
  bool revoked = false;  // revoked agents stay in the table
};

struct AgentGrant {
  std::string agent_id;
  std::string account_id;
  std::string tier = "none";  // "none", "read", "organize" or "send"
  int64_t updated_at = 0;
};

struct AgentAudit {
  std::string id;  // "aud-..."
  int64_t ts = 0;
  std::string agent_id;
  std::string account_id;  // may be empty
  std::string tool;
  std::string target;
  std::string result;  // "ok", "denied" or "failed"
  std::string detail;
};

struct AgentQuestion {
  std::string id;  // "asq-..."
  std::string agent_id;
  std::string account_id;  // may be empty
  std::string text;
  std::string answer;  // empty until answered
  std::string status;  // "pending", then "answered"
  int64_t created_at = 0;
  int64_t answered_at = 0;
};

struct AgentSend {
  std::string id;  // "ags-..."
  std::string agent_id;
  std::string account_id;
  std::string draft_id;
  std::string queue_id;  // the queue item carrying the send, once there is one
  std::string message_id;
  // The recipients for display, each list comma-separated: the user
  // approves the mail knowing everyone it goes to.
  std::string to_list;
  std::string cc_list;
  std::string bcc_list;
  std::string subject;  // for display
  // The mail the send carries, taken from its draft in the one read that
  // also gave the fields above: the "send" queue payload without its
  // Message-ID. Approval and release send this, never the draft as it
  // stands later. Empty for sends recorded before the mail was kept, and
  // in listings (Store::agent_send_list), which leave it out.
  std::string mail_json;
  // The mail as the user is shown it to decide on it: mail_json with each
  // attachment as its name, type and size instead of its bytes, so that
  // showing it reads no attachment. Empty for sends recorded before it was
  // kept.
  std::string shown_json;
  // "awaiting_confirmation", "held", "released", "recalled" or "rejected"
  std::string status;
  std::string detail;
  int64_t created_at = 0;
  int64_t release_at = 0;  // when a held send is due
  int64_t decided_at = 0;
  bool strict = false;  // waits for the user's confirmation
};

// Outcome of Store::agent_send_add_capped.
enum class CappedSendResult { added, cap_reached, draft_pending, failed };

// Outcome of a change of an agent send's or question's status:
// wrong_status when it had already left the status the change starts from
// (nothing is written), failed when the store did not take the write.
enum class SendChange { changed, wrong_status, failed };

}  // namespace orvane
