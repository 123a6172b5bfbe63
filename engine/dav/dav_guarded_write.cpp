#include "dav/dav_guarded_write.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "dav/dav_xml.h"
#include "store/base/text.h"
#include "transport/sign_in_forms.h"

namespace orvane {

namespace {

const char kWriteRefused[] = "server rejected the write with 412 (etag precondition failed)";
const char kDeleteRefused[] = "server rejected the delete with 412 (etag precondition failed)";
const char kChangedThere[] = "the server's copy is another version than the one the change was made on";
const char kNameHeld[] = "the server holds a resource under the new one's name";

void settle_refusal(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                    const std::string& refusal, DavWriteOutcome& out) {
  DavResourceRead current;
  std::string read_error;
  if (!dav_read_resource(dav, href, kind, current, read_error, out.category)) {
    // Settling a conflict without knowing the server's side could drop
    // the change: it is tried again instead.
    out.error = refusal + "; " + read_error;
    return;
  }
  out.category = "server";
  out.error = refusal;
  if (!current.found) {
    out.gone = true;
    out.error += "; the server has no such resource";
    return;
  }
  out.conflict = true;
  out.etag = std::move(current.etag);
  out.text = std::move(current.text);
}

// Whether the server's copy says what one of texts says.
bool says_one_of(const DavResourceKind& kind, const std::vector<std::string>& texts, const std::string& theirs) {
  for (const std::string& mine : texts) {
    if (kind.same_content(mine, theirs)) return true;
  }
  return false;
}

// Whether a copy read of the resource is whole: its last line ends the
// kind's object.
bool whole_copy(const DavResourceKind& kind, const std::string& text) {
  if (kind.component == nullptr) return true;
  const std::string end = "END:" + std::string(kind.component);
  std::string last = trim(text);
  size_t line = last.find_last_of('\n');
  if (line != std::string::npos) last = trim(last.substr(line + 1));
  return ascii_upper(last) == end;
}

// An entity tag without its weak prefix: what a weak comparison compares.
std::string opaque_tag(const std::string& etag) { return etag.rfind("W/", 0) == 0 ? etag.substr(2) : etag; }

// Whether the copy read just now is the version the change was made on, as
// far as the engine can tell: a strong known tag is the server's to judge
// (If-Match), a weak one is compared weakly, and without a tag the
// change's own test of the copy decides.
bool made_on(const DavWrite& w, const DavResourceRead& copy) {
  if (strong_etag(w.known_etag)) return true;
  if (!w.known_etag.empty()) return opaque_tag(w.known_etag) == opaque_tag(copy.etag);
  return !w.unchanged || w.unchanged(copy.text);
}

// The precondition of a change of a copy read just now: the known strong
// tag, else the copy's own strong tag (nothing may come between the read
// and the write), else none.
DavHeaders precondition_on(const std::string& known, const DavResourceRead& copy) {
  if (strong_etag(known)) return {{"If-Match", known}};
  if (strong_etag(copy.etag)) return {{"If-Match", copy.etag}};
  return {};
}

// The change as it goes onto a copy of another version than the one it was
// made on, written once there when that copy is an earlier write of the
// engine's own.
DavWrite onto_copy(const DavWrite& w, const DavResourceRead& copy) {
  DavWrite again = w;
  again.known_etag = copy.etag;
  again.unchanged = nullptr;
  again.sent_before.clear();
  return again;
}

const char kKeptChanging[] = "; the server's copy changed again at every merge";

// The change merged into a copy of another version: written there as the
// merge says, conditional on the copy's tag; a copy that changes again
// before the write is merged into anew, a few times.
DavWrite merged_onto(const DavWrite& w, const DavResourceRead& copy, const std::string& merged) {
  DavWrite again = onto_copy(w, copy);
  again.text_on = [merged](const std::string&) { return merged; };
  again.merges_left = w.merges_left - 1;
  return again;
}

// The merge of the change into copy; none when the change has no merge or
// both sides changed the same thing.
std::optional<std::string> merge_into(const DavWrite& w, const DavResourceRead& copy) {
  if (!w.merge_onto) return std::nullopt;
  return w.merge_onto(copy.text);
}

void kept_changing(const char* refusal, DavWriteOutcome& out) {
  out.error = std::string(refusal) + kKeptChanging;
  out.category = "network";
}

void refused(const CalDav& dav, const std::string& href, const std::string& what, const char* verb,
             const DavResponse& r, DavWriteOutcome& out) {
  out.error = with_server_reply(what + " " + verb + " failed with HTTP " + std::to_string(r.status),
                                url_host(dav.resolve(href)), r.body, sign_in_forms(dav.user, dav.secret));
  out.category = write_refusal_category(r.status);
  out.refused = r.status == 403;
}

void put_new(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, DavWriteOutcome& out,
             const std::string& last_copy = "");

// Whether a text sent to the resource before, whose answer never came, may
// have made it there: its absence now may then be another client's
// deletion of what it saw, which a write made anew would undo.
bool may_have_landed(const DavWrite& w) { return !w.sent_before.empty(); }

void left_gone(const DavResourceKind& kind, const DavWrite& w, DavWriteOutcome& out) {
  out = DavWriteOutcome();
  out.gone = true;
  out.category = "server";
  out.error = std::string(kind.what) + " write refused: the server has no such resource";
  if (may_have_landed(w)) out.error += "; an earlier write of it, its answer lost, may have been deleted there since";
}

// An update of a resource the server no longer has: written anew where the
// change says so and no earlier write of it may have landed, only where
// nothing is, onto the text of the copy last read there; else left gone.
void put_anew(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, DavWriteOutcome& out,
              const std::string& last_copy = "") {
  out = DavWriteOutcome();
  if (!w.write_anew || may_have_landed(w)) return left_gone(kind, w, out);
  put_new(dav, kind, w, out, last_copy);
  out.recreated = out.ok;
}
void put_on(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const DavResourceRead& copy,
            DavWriteOutcome& out);

// Settles a write whose server copy is another version than the one the
// change was made on: taken when it says what the change says, written
// onto once when it is an earlier write of the engine's (its answer lost),
// else a conflict that brings it.
void settle_other_version(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w,
                          const DavResourceRead& copy, const char* refusal, DavWriteOutcome& out) {
  out = DavWriteOutcome();
  if (kind.same_content(w.text_on(copy.text), copy.text)) {
    out.ok = true;
    out.etag = copy.etag;
    out.text = copy.text;
    return;
  }
  if (says_one_of(kind, w.sent_before, copy.text)) return put_on(dav, kind, onto_copy(w, copy), copy, out);
  if (std::optional<std::string> merged = merge_into(w, copy)) {
    if (kind.same_content(*merged, copy.text)) {
      out.ok = true;
      out.etag = copy.etag;
      out.text = copy.text;
    } else if (w.merges_left <= 0) {
      kept_changing(refusal, out);
    } else if (w.merged_into && !w.merged_into(copy, *merged)) {
      out.error = std::string(refusal) + "; the merge could not be stored";
      out.category = "local";
    } else {
      put_on(dav, kind, merged_onto(w, copy, *merged), copy, out);
    }
    out.merged = out.ok;
    return;
  }
  out.conflict = true;
  out.category = "server";
  out.error = refusal;
  out.etag = copy.etag;
  out.text = copy.text;
}

// A success answer to a PUT of text. A Multi-Status naming a failing
// status is none. Without a tag in the answer, the resource's current one
// stands for the text only when that copy says what was written: another
// client may have written meanwhile.
void written(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const std::string& text,
             const DavResponse& r, DavWriteOutcome& out) {
  const std::string what = kind.what;
  if (r.status == 207) {
    MultistatusFailure failure = multistatus_failure(r.body);
    if (!failure.status.empty()) {
      if (w.not_taken) w.not_taken(text);
      out.error = with_server_reply(what + " write failed: " + failure.status, url_host(dav.resolve(w.href)),
                                    failure.reason, sign_in_forms(dav.user, dav.secret));
      out.category = "server";
      return;
    }
  }
  out.ok = true;
  if (!r.etag.empty()) {
    out.etag = r.etag;
    out.text = text;
    return;
  }
  DavResourceRead copy;
  std::string error;
  std::string category;
  if (dav_read_resource(dav, w.href, kind, copy, error, category) && copy.found &&
      kind.same_content(text, copy.text)) {
    out.etag = std::move(copy.etag);
    out.text = std::move(copy.text);
  }
}

DavResponse send_put(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const std::string& text,
                     const DavHeaders& precondition, DavWriteOutcome& out) {
  if (w.sending) w.sending(text);
  DavResponse r = dav.request("PUT", dav.resolve(w.href), text, kind.content_type, precondition);
  if (!r.ok) out.error = std::string(kind.what) + " write transport failed: " + r.error;
  // Only a text whose outcome is unknown may be what the server holds.
  if (w.not_taken && (r.ok ? !is_2xx(r.status) : r.unsent)) w.not_taken(text);
  return r;
}

// A create (text) that found copy under its name, out holding that copy
// as a conflict: when it is this object (an earlier attempt that got
// through, or another client's copy of it) it is settled as any other
// version; another object under the same name must not be taken for it.
void settle_found_on_create(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w,
                            const std::string& text, const DavResourceRead& copy, const char* refusal,
                            DavWriteOutcome& out) {
  if (!kind.same_object(text, copy.text, w.href, copy.etag)) {
    out.other_object = true;
    return;
  }
  settle_other_version(dav, kind, w, copy, refusal, out);
}

// Writes the change where no resource is; onto the text of the copy last
// read there, when one was deleted since.
void put_new(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, DavWriteOutcome& out,
             const std::string& last_copy) {
  const std::string text = w.text_on(last_copy);
  DavResponse r = send_put(dav, kind, w, text, precondition_headers(true, ""), out);
  if (!r.ok) return;
  if (r.status == 412) {
    // A resource is there. When it is this object (an earlier attempt that
    // got through, or another client's copy of it) it is settled as any
    // other version; another object under the same name must not be taken
    // for it.
    dav_settle_write_refusal(dav, w.href, kind, out);
    if (!out.conflict) return;
    return settle_found_on_create(dav, kind, w, text, DavResourceRead{true, out.text, out.etag}, kWriteRefused,
                                  out);
  }
  if (is_2xx(r.status)) return written(dav, kind, w, text, r, out);
  refused(dav, w.href, kind.what, "write", r, out);
}

// A create sent before, its answer lost: the server's copy, or its
// absence, tells what became of it.
void put_new_again(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, DavWriteOutcome& out) {
  DavResourceRead copy;
  if (!dav_read_resource(dav, w.href, kind, copy, out.error, out.category)) return;
  if (!copy.found) return left_gone(kind, w, out);
  out.conflict = true;
  out.category = "server";
  out.error = kNameHeld;
  out.etag = copy.etag;
  out.text = copy.text;
  settle_found_on_create(dav, kind, w, w.text_on(""), copy, kNameHeld, out);
}

// Writes the change onto the copy read just now.
void put_on(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const DavResourceRead& copy,
            DavWriteOutcome& out) {
  // A copy read just now under another strong tag fails the known tag's
  // precondition as surely as the server would: a text sent on it could
  // only be refused, and with its answer lost it would stand as one the
  // server may hold.
  if (strong_etag(w.known_etag) && strong_etag(copy.etag) && copy.etag != w.known_etag)
    return settle_other_version(dav, kind, w, copy, kWriteRefused, out);
  if (!made_on(w, copy)) return settle_other_version(dav, kind, w, copy, kChangedThere, out);
  const std::string text = w.text_on(copy.text);
  DavResponse r = send_put(dav, kind, w, text, precondition_on(w.known_etag, copy), out);
  if (!r.ok) return;
  if (r.status == 412) {
    dav_settle_write_refusal(dav, w.href, kind, out);
    // Deleted there since the read: as below.
    if (out.gone) return put_anew(dav, kind, w, out, copy.text);
    if (!out.conflict) return;
    DavResourceRead now{true, out.text, out.etag};
    return settle_other_version(dav, kind, w, now, kWriteRefused, out);
  }
  if (is_2xx(r.status)) return written(dav, kind, w, text, r, out);
  refused(dav, w.href, kind.what, "write", r, out);
}

void delete_with(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const DavHeaders& precondition,
                 DavWriteOutcome& out);

// Settles a delete whose server copy is another version than the one it
// was made on: an earlier write of the engine's is removed on its tag,
// anything else is a conflict that brings it.
void settle_other_delete(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w,
                         const DavResourceRead& copy, const char* refusal, DavWriteOutcome& out) {
  out = DavWriteOutcome();
  if (says_one_of(kind, w.sent_before, copy.text))
    return delete_with(dav, kind, onto_copy(w, copy), precondition_on("", copy), out);
  std::optional<std::string> merged = merge_into(w, copy);
  if (merged && merged->empty()) {
    if (w.merges_left <= 0) return kept_changing(refusal, out);
    return delete_with(dav, kind, merged_onto(w, copy, ""), precondition_on("", copy), out);
  }
  out.conflict = true;
  out.category = "server";
  out.error = refusal;
  out.etag = copy.etag;
  out.text = copy.text;
}

void delete_with(const CalDav& dav, const DavResourceKind& kind, const DavWrite& w, const DavHeaders& precondition,
                 DavWriteOutcome& out) {
  const std::string what = kind.what;
  DavResponse r = dav.request("DELETE", dav.resolve(w.href), "", "", precondition);
  if (!r.ok) {
    out.error = what + " delete transport failed: " + r.error;
    return;
  }
  if (r.status == 412) {
    dav_settle_delete_refusal(dav, w.href, kind, out);
    if (!out.conflict) return;
    DavResourceRead copy{true, out.text, out.etag};
    return settle_other_delete(dav, kind, w, copy, kDeleteRefused, out);
  }
  if (r.status == 404) {
    out.ok = true;
    out.already_gone = true;
    return;
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    return;
  }
  refused(dav, w.href, what, "delete", r, out);
}

}  // namespace

DavWrite dav_text_write(const std::string& href, const std::string& text, const std::string& known_etag,
                        bool create) {
  DavWrite write;
  write.href = href;
  write.create = create;
  write.known_etag = known_etag;
  write.text_on = [text](const std::string&) { return text; };
  return write;
}

std::optional<std::string> dav_version_under(const DavResourceKind& kind, const std::optional<std::string>& known,
                                             const std::vector<std::string>& sent, const std::string& copy) {
  std::optional<std::string> closest = known;
  std::pair<size_t, size_t> least{SIZE_MAX, SIZE_MAX};
  if (known) least = kind.apart(*known, copy);
  bool sent_closest = false;
  for (const std::string& text : sent) {
    if (kind.may_stand_on && !kind.may_stand_on(text, copy)) continue;
    const std::pair<size_t, size_t> apart = kind.apart(text, copy);
    // Of two sent texts equally apart, the later.
    if (apart < least || (apart == least && sent_closest)) {
      least = apart;
      closest = text;
      sent_closest = true;
    }
  }
  return closest;
}

std::vector<std::string> dav_versions_under(const DavResourceKind& kind, const std::optional<std::string>& known,
                                            const std::vector<std::string>& sent, const std::string& copy) {
  std::vector<std::string> versions;
  std::optional<std::string> nearest = dav_version_under(kind, known, sent, copy);
  if (!nearest) return versions;
  versions.push_back(*nearest);
  // Nearest a text sent, the copy was made on what landed.
  if (nearest != known) return versions;
  for (const std::string& text : sent) {
    if (std::find(versions.begin(), versions.end(), text) == versions.end()) versions.push_back(text);
  }
  return versions;
}

size_t dav_lines_apart(std::vector<std::string> a, std::vector<std::string> b) {
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  std::vector<std::string> only;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  return only.size();
}

bool strong_etag(const std::string& etag) { return !etag.empty() && etag.rfind("W/", 0) != 0; }

bool dav_read_resource(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                       DavResourceRead& read, std::string& error, std::string& category) {
  const std::string what = kind.what;
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  read = DavResourceRead();
  if (!r.ok) {
    error = what + " read transport failed: " + r.error;
    category = "network";
    return false;
  }
  if (r.status == 404) return true;
  if (!is_2xx(r.status)) {
    error = with_server_reply(what + " read failed with HTTP " + std::to_string(r.status),
                              url_host(dav.resolve(href)), r.body, sign_in_forms(dav.user, dav.secret));
    category = write_refusal_category(r.status);
    return false;
  }
  if (!whole_copy(kind, r.body)) {
    error = what + " read cut short";
    category = "network";
    return false;
  }
  read.found = true;
  read.text = std::move(r.body);
  read.etag = std::move(r.etag);
  return true;
}

void dav_settle_write_refusal(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                              DavWriteOutcome& out) {
  settle_refusal(dav, href, kind, kWriteRefused, out);
}

void dav_settle_delete_refusal(const CalDav& dav, const std::string& href, const DavResourceKind& kind,
                               DavWriteOutcome& out) {
  settle_refusal(dav, href, kind, kDeleteRefused, out);
  if (out.gone) {
    out = DavWriteOutcome();
    out.ok = true;
    out.already_gone = true;
  }
}

bool dav_fetch_resource(const CalDav& dav, const std::string& href, std::string& text, std::string& etag) {
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  if (!r.ok || !is_2xx(r.status)) return false;
  text = std::move(r.body);
  etag = std::move(r.etag);
  return true;
}

void dav_put_guarded(const CalDav& dav, const DavResourceKind& kind, const DavWrite& write, DavWriteOutcome& out) {
  if (write.create && may_have_landed(write)) return put_new_again(dav, kind, write, out);
  if (write.create) return put_new(dav, kind, write, out);
  DavResourceRead copy;
  if (!dav_read_resource(dav, write.href, kind, copy, out.error, out.category)) return;
  if (copy.found) return put_on(dav, kind, write, copy, out);
  // Deleted on the server since the version the change was made on: where
  // the change says so it is written anew, only where nothing is, so that a
  // resource made there meanwhile is not replaced.
  put_anew(dav, kind, write, out);
}

void dav_delete_guarded(const CalDav& dav, const DavResourceKind& kind, const DavWrite& write,
                        DavWriteOutcome& out) {
  if (strong_etag(write.known_etag) || (write.known_etag.empty() && !write.unchanged)) {
    return delete_with(dav, kind, write, precondition_headers(false, write.known_etag), out);
  }
  // No tag the server compares: the copy there is read and told by its
  // weak tag or its content.
  DavResourceRead copy;
  if (!dav_read_resource(dav, write.href, kind, copy, out.error, out.category)) return;
  if (!copy.found) {
    out.ok = true;
    out.already_gone = true;
    return;
  }
  if (!made_on(write, copy)) return settle_other_delete(dav, kind, write, copy, kChangedThere, out);
  delete_with(dav, kind, write, precondition_on("", copy), out);
}

}  // namespace orvane
