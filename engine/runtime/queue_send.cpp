// The work of a queued send: the draft composed into a message and
// submitted over SMTP (once more with a fresh token when the server refuses
// an OAuth sign-in), a copy filed in the server's Sent folder unless the
// provider files one itself, and a local copy stored at once, which the
// next sync of the Sent folder replaces with the server's.
//
// A Sent copy the server would not take is filed again by an item of its
// own (kind "file_sent_copy").
//
// The item records how far its submission got the moment it gets there, so
// that a restart never sends a message twice: a message whose final "."
// was going out is left for the client to judge ("delivery status
// unknown"), and one the server accepted comes back here for its copies
// only. A retry of an unknown one sends it again only when the client said
// it may ("resend") and the Sent folder does not hold it.

#include <mutex>

#include "message/compose.h"
#include "runtime/queue_work.h"
#include "runtime/server_folder.h"
#include "store/base/body_text.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/json_lists.h"
#include "transport/imap_ops.h"
#include "transport/provider_profiles.h"
#include "transport/smtp_send.h"

namespace orvane {

namespace {

// What a retry of a send whose delivery status is unknown and whose Sent
// folder does not hold it comes to, unless the client lets it go again.
constexpr char kUnknownDeliveryNotFound[] =
    "delivery status unknown: the server may have delivered this message, and the Sent folder "
    "does not hold it; retry with \"resend\": true to send it again, which may deliver it twice";

// Several passes may store copies at once; the UID a copy takes must stay
// free until it is stored.
std::mutex local_copy_mutex;

// The sent copy as the store keeps it until the server's arrives: no Bcc,
// no attachments, a negative UID. origin says who files the Sent copy
// that replaces it.
void store_local_copy(QueueWork& work, const std::string& folder, const std::string& message_id,
                      MessageOrigin origin) {
  const json& p = work.payload;
  Message m;
  m.account_id = work.account.id;
  m.folder_path = folder;
  m.origin = origin;
  m.subject = js_value(p, "subject", "");
  m.from = work.account.email;
  m.to = join_address_list(p.value("to", json()));
  m.cc = join_address_list(p.value("cc", json()));
  m.date_iso = now_iso();
  m.body_html = js_value(p, "body_html", "");
  m.body_text = derive_body_text(js_value(p, "body_text", ""), m.body_html);
  m.message_id = message_id;
  m.seen = true;
  m.origin_agent = js_value(p, "agent_origin", "");
  std::lock_guard lock(local_copy_mutex);
  // Minus the current second, unless a copy sent within the same second
  // (or a local move) holds that UID already.
  m.uid = work.engine.store.unused_local_uid(m.account_id, folder, -now_epoch());
  work.engine.store.upsert_message(m);
}

// What a filing item records while an APPEND of its copy went out and no
// answer came: the server may hold the copy.
constexpr char kAppendUnanswered[] = "appending";

// A Sent copy that could not be filed is filed by an item of its own at
// later passes, failed for good after as many tries as any item: until
// then the local copy is the message's only record in the account, and the
// client sees why.
void queue_sent_copy(QueueWork& work, const std::string& folder, const std::string& text,
                     const std::string& message_id, const std::string& error, bool answer_lost) {
  QueueItem item;
  item.id = make_id("op");
  item.account_id = work.account.id;
  item.kind = "file_sent_copy";
  item.payload_json =
      json_dump_safe(json{{"folder", folder}, {"message_id", message_id}, {"text", text}});
  item.attempts = 1;
  item.next_retry = now_epoch() + kQueueFirstBackoff;
  item.last_error = error;
  if (answer_lost) item.submission = kAppendUnanswered;
  if (work.engine.store.enqueue(item))
    work.engine.emit("queue_changed",
                     json{{"attempts", 1}, {"queue_id", item.id}, {"status", "pending"}});
}

// The message went out: the account's other sends of it (one that failed
// before the user sent it again) leave the queue as sent under this item,
// so that no retry of theirs can send it a second time.
void settle_earlier_sends(QueueWork& work) {
  const std::string message_id = js_value(work.payload, "message_id", "");
  if (message_id.empty()) return;
  for (const std::string& id :
       work.engine.store.queue_settle_sent(work.account.id, message_id, work.item.id)) {
    const json sent_under{{"queue_id", id}, {"sent_under", work.item.id}};
    json result = sent_under, changed = sent_under;
    result["result"] = "sent";
    changed["status"] = "done";
    work.engine.emit("send_result", result);
    work.engine.emit("queue_changed", changed);
  }
}

// The Sent and local copies of a message the server accepted; nothing here
// fails the send, which went out. After a restart (resumed) either copy may
// have been made already, so each is looked for before it is made.
QueueOutcome file_copies(QueueWork& work, const std::string& text, const std::string& message_id,
                         const std::string& credential, bool resumed) {
  Store& store = work.engine.store;
  const std::string sent_folder = resolve_server_folder(store, work.account, work.account.sent_folder);
  const ProviderProfile& profile = profile_for(work.account.provider_profile, work.account.imap_host);
  const bool provider_files = submission_auto_saves_sent(profile, work.account.smtp_host);
  if (!sent_folder.empty() && !provider_files) {
    std::string append_err;
    bool lost = false;
    if (!imap_append(store, work.account, sent_folder, text, credential, work.oauth, append_err,
                     resumed ? message_id : "", &lost))
      queue_sent_copy(work, sent_folder, text, message_id, append_err, lost);
  }
  if (!store.find_message_by_message_id(work.account.id, message_id))
    store_local_copy(work, sent_folder, message_id,
                     provider_files ? MessageOrigin::sent_by_provider : MessageOrigin::sent);
  work.engine.emit("send_result", json{{"queue_id", work.item.id}, {"result", "sent"}});
  settle_earlier_sends(work);
  return QueueOutcome::done();
}

// Whether the account's Sent folder on the server holds the message: 1 or
// 0, or -1 with err when it could not be searched. An account without a
// Sent folder has none to look in.
int sent_folder_holds(QueueWork& work, const std::string& message_id, std::string& err) {
  const std::string folder =
      resolve_server_folder(work.engine.store, work.account, work.account.sent_folder);
  if (folder.empty()) return 0;
  return imap_folder_holds_message(work.account, folder, message_id, work.secret, work.oauth, err);
}

}  // namespace

QueueOutcome queue_file_sent_copy(QueueWork& work) {
  const json& p = work.payload;
  QueueOutcome out;
  // The APPEND that failed may have been filed all the same, its answer
  // lost: the folder is searched for the message first.
  bool lost = false;
  out.ok = imap_append(work.engine.store, work.account, js_value(p, "folder", ""),
                       js_value(p, "text", ""), work.secret, work.oauth, out.error,
                       js_value(p, "message_id", ""), &lost);
  if (!out.ok) out.category = "server";
  if (lost) work.engine.store.queue_set_submission(work.item.id, kAppendUnanswered);
  return out;
}

bool sent_copy_unsettled(const QueueItem& item) {
  return item.kind == "file_sent_copy" && item.status == "pending" &&
         item.submission == kAppendUnanswered;
}

QueueOutcome queue_send(QueueWork& work) {
  Store& store = work.engine.store;
  const std::string& id = work.item.id;
  std::string message_id;
  const std::string text = build_mime(work.account, work.payload, &message_id);
  if (work.item.submission == "accepted") return file_copies(work, text, message_id, work.secret, true);
  if (work.item.submission == "sending" || work.item.submission == "resend") {
    // The client retries a message whose delivery status was unknown: when
    // the Sent folder holds it, it went out, and sending it again would
    // deliver it twice. Where the provider does not file Sent itself the
    // engine files its copy only after the server's verdict, so not finding
    // it proves nothing: it goes out again only when the client said so.
    std::string search_err;
    switch (sent_folder_holds(work, message_id, search_err)) {
      case 1:
        return file_copies(work, text, message_id, work.secret, true);
      case -1:
        return QueueOutcome::failed("cannot tell whether the message went out: " + search_err,
                                    "server");
    }
    if (work.item.submission == "sending") {
      QueueOutcome out = QueueOutcome::failed(kUnknownDeliveryNotFound, "local");
      out.permanent = true;
      return out;
    }
  }

  const std::vector<std::string> recipients = collect_recipients(work.payload);
  std::string err = recipient_problem(work.payload), category;
  if (err.empty()) err = attachment_problem(work.payload);
  if (err.empty() && recipients.empty()) err = "send has no recipients (to/cc/bcc all empty)";
  std::vector<std::string> envelope;
  if (err.empty()) smtp_envelope(work.account, recipients, envelope, err);
  if (!err.empty()) {
    // No later attempt can send it either.
    QueueOutcome out = QueueOutcome::failed(err, "local");
    out.permanent = true;
    return out;
  }

  bool marked = false;
  SmtpProgress progress = [&](SmtpStage stage) {
    if (stage == SmtpStage::sending) return marked = store.queue_set_submission(id, "sending");
    return store.queue_set_submission(id, "accepted");
  };
  std::string credential = work.secret;
  bool unknown = false;
  bool sent = smtp_send(work.account, text, recipients, credential, work.oauth, err, category,
                        unknown, progress);
  if (!sent && category == "auth") {
    // A refused token is refreshed once, and a password stored since the
    // refused one was read is tried, on the same settings; on settings
    // changed meanwhile (a new server and its password given while the old
    // one was slow to refuse) the send is tried on those at the next pass,
    // nothing sent to the old server, and the old server's refusal fails
    // nothing.
    std::string fresh;
    switch (work.engine.retry_after_refusal(work.account, credential, fresh, err, category)) {
      case Engine::Retry::again:
        credential = fresh;
        err.clear();
        sent = smtp_send(work.account, text, recipients, credential, work.oauth, err, category, unknown,
                         progress);
        break;
      case Engine::Retry::superseded:
        if (marked && !unknown) store.queue_set_submission(id, "");
        return QueueOutcome::superseded();
      case Engine::Retry::stands:
        break;
    }
  }
  if (!sent) {
    // Refused before it was taken, or never sent at all: another attempt,
    // also after a restart, may send it.
    if (marked && !unknown) store.queue_set_submission(id, "");
    QueueOutcome out = QueueOutcome::failed(err, category);
    // The message may have been delivered: a retry could deliver it twice,
    // so only the client may send it again.
    out.permanent = unknown;
    return out;
  }
  return file_copies(work, text, message_id, credential, false);
}

}  // namespace orvane
