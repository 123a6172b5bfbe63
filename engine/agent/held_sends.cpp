/*
 * Turns a draft into a self-contained JSON mail, and that mail into a held queue item. freeze_mail
 * copies the draft's fields and the attachments' bytes into one object; held_send_item adds a
 * Message-ID and fills the item; enqueue_held_send then gives the send and its item to the store
 * in a single call. A send with an empty mail_json first goes through mail_of_older_send, which
 * freezes the draft as it is at that moment.
 */
#include "agent/held_sends.h"

#include "message/attachment_files.h"
#include "message/compose.h"
#include "runtime/engine.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"
#include "store/base/text.h"

#include <set>
#include <vector>

namespace orvane {

namespace {

// A send recorded before sends kept their mail goes as its draft stands,
// but only while the draft still shows the recipients and subject the user
// was shown.
std::string mail_of_older_send(Store& store, const Draft& draft, const AgentRecord& agent,
                               AgentSend& send) {
  // Only the recipients and the subject are compared; the bodies and attachments are taken as the
  // draft has them now.
  const bool unchanged = join_address_list(stored_json_array(draft.to_json)) == send.to_list &&
                         join_address_list(stored_json_array(draft.cc_json)) == send.cc_list &&
                         join_address_list(stored_json_array(draft.bcc_json)) == send.bcc_list &&
                         draft.subject == send.subject;
  if (!unchanged) return "the draft changed after the agent asked to send it; reject this send";
  json mail;
  if (MailProblem problem = freeze_mail(store, draft, send.account_id, agent, mail);
      !problem.message.empty())
    return problem.message;
  // send is written only after the last check, so an error return leaves it as it was. Both texts
  // come from the same mail object and therefore agree.
  send.mail_json = json_dump_safe(mail);
  send.shown_json = json_dump_safe(shown_mail(mail));
  return "";
}

// The attachment named by id, when it is one of the mail of account_id
// whose bytes are kept here; else why it cannot go, nothing read.
std::string sendable_attachment(Store& store, const std::string& account_id, const std::string& id,
                                AttachmentRow& row) {
  Message owner;
  // The id is followed to its message and from there to the account, so an attachment of another
  // account gets the same answer as one that does not exist.
  if (!store.get_attachment_row(id, row) || !store.get_message(row.message_id, owner) ||
      owner.account_id != account_id)
    return "attachment not found in this account: " + id;
  if (row.oversize || !landed_file_present(row, account_id))
    return "attachment bytes are not stored on this computer: " + id;
  return "";
}

}  // namespace

MailProblem freeze_mail(Store& store, const Draft& draft, const std::string& account_id,
                        const AgentRecord& agent, json& mail) {
  // Every attachment is checked, and what they come to together, before
  // any is read: a draft that names one stored file many times read and
  // encoded it once per name, and one such send took gigabytes.
  std::vector<AttachmentRow> rows;
  std::set<std::string> named;
  uint64_t total = 0;
  for (const json& id : stored_json_array(draft.attachment_ids_json)) {
    // An id that is not a string is used as its JSON text, since get<std::string> would throw on
    // it: 7 becomes "7" and is looked up like any other id.
    const std::string name = id.is_string() ? id.get<std::string>() : id.dump();
    if (!named.insert(name).second)
      return {"attachment named more than once: " + name, "attachment_repeated", "protocol"};
    AttachmentRow row;
    if (std::string error = sendable_attachment(store, account_id, name, row); !error.empty())
      return {error};
    // The sum is tested after each addition, so the loop stops at the first attachment that goes
    // over; a sum exactly at the limit passes.
    total += static_cast<uint64_t>(row.size_bytes);
    if (total > kMaxSendAttachmentBytes)
      return {"attachments too large to send together (at most " +
                  std::to_string(kMaxSendAttachmentBytes) + " bytes)",
              "attachments_too_large", "protocol"};
    rows.push_back(std::move(row));
  }
  // The checks above return with mail untouched. A read that fails further down returns with mail
  // partly filled.
  mail = draft_json(draft);
  mail.erase("id");
  mail.erase("updated_at");
  mail.erase("extra");
  mail["account_id"] = account_id;
  mail["agent_origin"] = agent.name;
  json attachments = json::array();
  for (const AttachmentRow& row : rows) {
    // Declared inside the loop, so one attachment's raw bytes are freed before the next is read;
    // only the base64 text, four characters for three bytes, adds up.
    std::string bytes;
    if (!read_landed_attachment(row, account_id, bytes))
      return {"attachment bytes are not stored on this computer: " + row.id};
    attachments.push_back(json{{"filename", row.filename},
                               {"mime_type", row.mime_type},
                               {"content_base64", base64_encode(bytes)}});
  }
  mail["attachments"] = std::move(attachments);
  return {};
}

json shown_mail(const json& mail) {
  json shown = json::object();
  // The attachments are skipped here rather than copied and replaced, so their base64 text is not
  // duplicated.
  for (const auto& [key, value] : mail.items()) {
    if (key != "attachments") shown[key] = value;
  }
  shown["attachments"] = attachment_summaries(mail);
  return shown;
}

json shown_mail_of_send(Store& store, const AgentSend& send, const AgentRecord& agent) {
  // With exceptions turned off, text that does not parse gives a discarded value, which is not an
  // object and so falls through to the older path.
  json shown = json::parse(send.shown_json, nullptr, false);
  if (shown.is_object()) return shown;
  // A send recorded before what it shows was kept: its whole mail.
  AgentSend whole;
  // The row is read again by id, so the result does not depend on the mail_json of the send passed
  // in.
  if (!store.agent_send_get(send.id, whole)) return json::object();
  return shown_mail(mail_of_send(store, whole, agent));
}

json mail_of_send(Store& store, const AgentSend& send, const AgentRecord& agent) {
  AgentSend older = send;
  Draft draft;
  // The draft is looked up only when no mail is stored. What is then frozen goes into the copy,
  // not into the caller's send or the store.
  if (older.mail_json.empty() && (!store.get_draft(send.draft_id, draft) ||
                                  !mail_of_older_send(store, draft, agent, older).empty()))
    return json::object();
  json mail = json::parse(older.mail_json, nullptr, false);
  return mail.is_object() ? mail : json::object();
}

std::string held_send_item(Store& store, AgentSend& send, int window, int64_t now,
                           QueueItem& item) {
  Account account;
  if (!store.get_account(send.account_id, account)) return "account no longer exists";
  json payload = json::parse(send.mail_json, nullptr, false);
  if (!payload.is_object()) payload = json::object();
  // The same Message-ID goes into the payload and, below, into the send, so the queued mail and
  // the send's row can be matched.
  const std::string message_id = new_message_id(account.email);
  payload["message_id"] = message_id;
  if (std::string problem = recipient_problem(payload); !problem.empty()) return problem;
  if (collect_recipients(payload).empty()) return "draft has no recipients";

  // Clears whatever the caller's item held, for the fields not set below.
  item = QueueItem{};
  item.id = make_id("op");
  item.account_id = send.account_id;
  item.kind = "send";
  item.payload_json = json_dump_safe(payload);
  item.status = "held";
  item.created_at = now;
  send.queue_id = item.id;
  send.message_id = message_id;
  // With now 1000 and a window of 30 this is 1030; a window of 0 gives now itself.
  send.release_at = now + window;
  send.status = "held";
  return "";
}

std::string enqueue_held_send(Store& store, const AgentRecord& agent, AgentSend& send,
                              int window, int64_t now) {
  Draft draft;
  if (!store.get_draft(send.draft_id, draft)) return "draft no longer exists";
  // The work is done on a copy that is assigned back only after the store took it, so each error
  // return leaves send as it was.
  AgentSend held = send;
  if (held.mail_json.empty()) {
    if (std::string error = mail_of_older_send(store, draft, agent, held); !error.empty())
      return error;
  }
  QueueItem item;
  std::string error = held_send_item(store, held, window, now, item);
  if (!error.empty()) return error;
  // The store has the last word on whether the send still awaits confirmation. Only changed leaves
  // the switch and reaches the assignment below.
  switch (store.agent_send_approve(held, item)) {
    case SendChange::wrong_status:
      return "send is not awaiting confirmation";
    case SendChange::failed:
      return kSendNotStored;
    case SendChange::changed:
      break;
  }
  send = held;
  return "";
}

void Engine::promote_agent_sends() { store.agent_sends_release_due(now_epoch()); }

}  // namespace orvane
