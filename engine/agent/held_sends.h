#pragma once
// Mail an agent asked to send never leaves at once: it becomes a "send"
// item of the operation queue in status "held", which the queue pass
// releases once the undo window has passed, unless the user recalled it.
// What leaves is the mail the send froze when it was recorded, whatever
// happens to its draft since.

#include <cstdint>
#include <string>

#include "message/attachment_files.h"
#include "store/store.h"

namespace orvane {

// What a send's attachments may come to together: what a person's mail
// carries at most at common providers, and the largest attachment the
// engine keeps a file of.
constexpr uint64_t kMaxSendAttachmentBytes = kAttachmentOversizeBytes;

// Why a draft cannot go as it stands: the refusal's text, its category and
// the detail of its audit row. An empty message when it can.
struct MailProblem {
  std::string message;
  const char* audit_detail = "attachment_unavailable";
  const char* category = "local";
};

// The mail a send of draft from account_id carries, as the queue payload
// takes it without its Message-ID: the draft's recipient lists, subject and
// bodies, the account, the agent's name, and its attachment_ids with
// "attachments", the stored attachments they name, read now. None is read
// unless all can go: each named once (else "protocol", "attachment named
// more than once: " and the id), each of the account's mail with its bytes
// kept here ("local", an id that names no attachment of the account's mail,
// or one whose bytes are not kept), and all together no more than
// kMaxSendAttachmentBytes ("protocol"). On a problem mail is not to be sent.
MailProblem freeze_mail(Store& store, const Draft& draft, const std::string& account_id,
                        const AgentRecord& agent, json& mail);

// The mail as the user is shown it to decide on it: every member of mail
// but the attachments' bytes, the attachments as attachment_summaries
// gives them (name, type, size).
json shown_mail(const json& mail);

// shown_mail of what the send carries: kept with the send (its
// shown_json), or, for a send recorded before that was kept, made from its
// mail (mail_of_send).
json shown_mail_of_send(Store& store, const AgentSend& send, const AgentRecord& agent);

// The mail the send carries, as the queue sends it: its frozen mail, or,
// for a send recorded before sends kept their mail, its draft while that
// still shows the recipients and subject the send recorded. An empty
// object when neither is there (such a send cannot be approved).
json mail_of_send(Store& store, const AgentSend& send, const AgentRecord& agent);

// The held "send" item carrying the send's frozen mail (mail_json) under a
// new Message-ID, released at now + window. On success item is filled and
// send names it (queue_id, message_id, release_at, status "held"); nothing
// is stored. Else why not, with send unchanged.
std::string held_send_item(Store& store, AgentSend& send, int window, int64_t now,
                           QueueItem& item);

// Why a send could not be held when the store refused the write.
constexpr char kSendNotStored[] = "cannot enqueue the send";

// Moves a send awaiting confirmation to held: its held item is stored and
// its row made to name it in one step. Empty on success, with send updated
// as by held_send_item; else why not (kSendNotStored when the store refused
// it), and nothing is stored.
std::string enqueue_held_send(Store& store, const AgentRecord& agent, AgentSend& send,
                              int window, int64_t now);

}  // namespace orvane
