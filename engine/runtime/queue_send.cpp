// The work of a queued send: the draft composed into a message and
// submitted over SMTP (once more with a fresh token when the server refuses
// an OAuth sign-in), a copy filed in the server's Sent folder unless the
// provider files one itself, and a local copy stored at once, which the
// next sync of the Sent folder replaces with the server's.

#include <mutex>

#include "message/compose.h"
#include "runtime/queue_work.h"
#include "runtime/server_folder.h"
#include "store/body_text.h"
#include "store/clock.h"
#include "store/json_lists.h"
#include "transport/imap_ops.h"
#include "transport/provider_profiles.h"
#include "transport/smtp_send.h"

namespace orvane {

namespace {

// Several passes may store copies at once; the UID a copy takes must stay
// free until it is stored.
std::mutex local_copy_mutex;

// The sent copy as the store keeps it until the server's arrives: no Bcc,
// no attachments, a negative UID.
void store_local_copy(QueueWork& work, const std::string& folder, const std::string& message_id) {
  const json& p = work.payload;
  Message m;
  m.account_id = work.account.id;
  m.folder_path = folder;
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

}  // namespace

QueueOutcome queue_send(QueueWork& work) {
  std::string message_id;
  const std::string text = build_mime(work.account, work.payload, &message_id);
  const std::vector<std::string> recipients = collect_recipients(work.payload);
  if (recipients.empty()) {
    QueueOutcome out = QueueOutcome::failed("send has no recipients (to/cc/bcc all empty)", "local");
    out.permanent = true;
    return out;
  }

  std::string credential = work.secret, err, category;
  bool unknown = false;
  bool sent = smtp_send(work.account, text, recipients, credential, work.oauth, err, category,
                        unknown);
  if (!sent && category == "auth" && work.oauth) {
    std::string fresh, refresh_err, refresh_category;
    if (work.engine.renew_access_token(work.account, credential, fresh, refresh_err,
                                       refresh_category)) {
      credential = fresh;
      err.clear();
      sent = smtp_send(work.account, text, recipients, credential, true, err, category, unknown);
    }
  }
  if (!sent) {
    QueueOutcome out = QueueOutcome::failed(err, category);
    // The message may have been delivered: a retry could deliver it twice,
    // so only the client may send it again.
    out.permanent = unknown;
    return out;
  }

  // Nothing after the submission fails the send: it went out.
  Store& store = work.engine.store;
  const std::string sent_folder = resolve_server_folder(store, work.account, work.account.sent_folder);
  const ProviderProfile& profile = profile_for(work.account.provider_profile, work.account.imap_host);
  if (!sent_folder.empty() && !submission_auto_saves_sent(profile, work.account.smtp_host)) {
    std::string append_err;
    imap_append(store, work.account, sent_folder, text, credential, work.oauth, append_err);
  }
  store_local_copy(work, sent_folder, message_id);
  work.engine.emit("send_result", json{{"queue_id", work.item.id}, {"result", "sent"}});
  return QueueOutcome::done();
}

}  // namespace orvane
