/*
 * Two steps read a DAV collection: a listing of hrefs, tags and sizes, then the data of the
 * members picked from it. Both run on REPORT answers that are parsed only once the closing
 * multistatus is seen. Between them, the listed tags are compared with the stored or owed ones,
 * and the members that differ are cut into runs. One Fetch lives for a whole fetch and carries the
 * first failure and the stop flag from run to run. An empty error text there means success, so a
 * failure has to have a text.
 */
#include "dav/dav_members.h"

#include <algorithm>
#include <set>

#include "dav/dav_xml.h"
#include "store/base/text.h"
#include "store/href.h"

namespace orvane {

namespace {

// The prefix is fixed, so the head of a DavMultigetForm has to bind d to the DAV: namespace.
const char kHrefOpen[] = "<d:href>";
const char kHrefClose[] = "</d:href>";

std::string href_element(const std::string& href) { return kHrefOpen + xml_escape(href) + kHrefClose; }

// The declared length of a member; -1 unless the text is a plain decimal
// number.
int64_t declared_size(const std::string& text) {
  std::string digits = trim(text);
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so stoll cannot throw. A sign,
  // a unit or an inner space gives -1.
  if (digits.empty() || digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return -1;
  return std::stoll(digits);
}

// response_status skips a status inside a propstat, so a member that merely lacks one property is
// not taken for deleted.
bool reports_gone(const std::string& block) { return response_status(block).find("404") != std::string::npos; }

// One fetch: the batches asked so far and the first failure.
class Fetch {
 public:
  // All four arguments are kept by reference and have to outlive the Fetch.
  Fetch(const CalDav& dav, const std::string& url, const DavMultigetForm& form, const DavMemberSink& sink)
      : dav_(dav), url_(url), form_(form), sink_(sink) {}

  void batch(const std::vector<DavMember>& members) {
    if (stopped_ || members.empty()) return;
    // The declared size is enough to fail this member without a request. stopped_ stays unset, so
    // later runs still go out.
    if (members.size() == 1 && members.front().size > static_cast<int64_t>(kMaxDavResponseBytes)) {
      return too_large(members.front().href);
    }
    DavResponse r = dav_.request("REPORT", url_, multiget_body(form_, members), "application/xml", {{"Depth", "1"}});
    if (r.too_large) {
      if (members.size() == 1) return too_large(members.front().href);
      // A batch whose members were larger together than they declared (or
      // declared nothing): the halves fit, or show the one that does not.
      size_t half = members.size() / 2;
      // With at least two members both halves are non-empty and smaller, so the recursion ends at
      // single members: 5 become 2 and 3. If the first half stops the fetch, the second returns at
      // once.
      batch({members.begin(), members.begin() + static_cast<std::ptrdiff_t>(half)});
      batch({members.begin() + static_cast<std::ptrdiff_t>(half), members.end()});
      return;
    }
    if (!r.ok) return stop(r.error);
    if (!is_2xx(r.status)) {
      if (failure.error.empty()) failure.fail_status(dav_, form_.report, r);
      stopped_ = true;
      return;
    }
    // Checked before any block is taken, so nothing from a truncated answer reaches the sink.
    if (!multistatus_complete(r.body)) return stop(form_.report + " answer cut short");
    take(members, r.body);
  }

  void fail(const std::string& text, const std::string& category) {
    if (failure.error.empty()) failure.fail(text, category);
  }

  DavStepFailure failure;

 private:
  void too_large(const std::string& href) { fail(form_.resource + " larger than 16 MiB: " + href, "network"); }

  void stop(const std::string& text, const std::string& category = "network") {
    fail(text, category);
    stopped_ = true;
  }

  void take(const std::vector<DavMember>& members, const std::string& body) {
    std::set<std::string> answered;
    for (const std::string& block : response_blocks(body)) {
      std::string href = elem_text(block, "href");
      if (href.empty()) continue;
      // Brought to the form DavMember::href has, or the lookup in answered below would miss it.
      href = dav_.stored_href(href);
      if (reports_gone(block)) {
        answered.insert(href);
        if (!sink_.gone(href)) fail(form_.resource + " could not be removed: " + href, "local");
        continue;
      }
      std::string data = elem_text(block, form_.data_element);
      // A block without data is not counted as answered, so the member fails below instead of
      // being stored empty.
      if (data.empty()) continue;
      answered.insert(href);
      if (!sink_.data(href, elem_text(block, "getetag"), data))
        fail(form_.resource + " could not be stored: " + href, "local");
    }
    for (const DavMember& m : members) {
      if (!answered.count(m.href)) fail(form_.report + " did not answer " + m.href, "network");
    }
  }

  const CalDav& dav_;
  const std::string& url_;
  const DavMultigetForm& form_;
  const DavMemberSink& sink_;
  bool stopped_ = false;
};

}  // namespace

void dav_add_failure(std::string& error, std::string& category, const DavStepFailure& failure) {
  // The empty error marks the first failure: "a" then "b" gives "a; b" with the category of "a".
  if (error.empty()) {
    category = failure.category;
  } else {
    error += "; ";
  }
  error += failure.error;
}

DavRound dav_sync_collection(const CalDav& dav, const std::string& url, const std::string& body,
                             const std::string& token, bool any_refusal, DavListing& listing,
                             DavStepFailure& failure) {
  DavResponse r = dav.request("REPORT", url, body, "application/xml", {{"Depth", "1"}});
  if (!r.ok) {
    failure.fail(r.error);
    return DavRound::not_answered;
  }
  bool refusal = r.status == 400 || r.status == 403 || r.status == 409;
  if ((refusal && (r.body.find("valid-sync-token") != std::string::npos || (any_refusal && !token.empty()))) ||
      (r.status == 500 && !token.empty())) {
    // failure is filled here too, so a caller that turns to a full read still finds this text in
    // it.
    failure.fail("sync-collection refused the sync token with HTTP " + std::to_string(r.status));
    return DavRound::token_refused;
  }
  if (!is_2xx(r.status)) {
    failure.fail_status(dav, "sync-collection", r);
    return DavRound::not_answered;
  }
  if (!dav_read_listing(dav, r.body, listing)) {
    failure.fail("sync-collection answer cut short");
    return DavRound::failed;
  }
  return DavRound::done;
}

bool dav_read_listing(const CalDav& dav, const std::string& body, DavListing& out) {
  // Cleared before the check, so a false return leaves an empty listing, not the previous one.
  out = DavListing();
  if (!multistatus_complete(body)) return false;
  out.sync_token = elem_text(body, "sync-token");
  for (const std::string& block : response_blocks(body)) {
    std::string href = elem_text(block, "href");
    if (href.empty()) continue;
    href = dav.stored_href(href);
    // Comes before the status check, so a collection reported gone is not put into deleted either.
    if (href.back() == '/') continue;
    if (reports_gone(block)) {
      out.deleted.push_back(href);
    } else {
      out.present.push_back({href, elem_text(block, "getetag"), declared_size(elem_text(block, "getcontentlength"))});
    }
  }
  return true;
}

std::vector<DavMember> dav_changed_members(const std::vector<DavMember>& members,
                                           const std::map<std::string, std::string>& stored,
                                           const std::map<std::string, std::string>& owed) {
  std::vector<DavMember> changed;
  for (const DavMember& m : members) {
    const std::string* shown = nullptr;
    // An owed tag wins over the stored one: stored "1", owed "2" and listed "2" is not fetched,
    // listed "1" is. The two maps are keyed differently, and an empty owed spares normalizing each
    // href.
    if (auto o = owed.empty() ? owed.end() : owed.find(href_normal_form(m.href)); o != owed.end()) shown = &o->second;
    if (auto it = stored.find(m.href); !shown && it != stored.end()) shown = &it->second;
    // Without a tag there is no telling: fetched.
    if (m.etag.empty() || shown == nullptr || *shown != m.etag) changed.push_back(m);
  }
  return changed;
}

std::vector<std::vector<DavMember>> multiget_batches(size_t frame, const std::vector<DavMember>& members,
                                                     std::vector<std::string>& unaskable) {
  std::vector<std::vector<DavMember>> batches;
  std::vector<DavMember> current;
  size_t body = frame;
  int64_t declared = 0;
  for (const DavMember& m : members) {
    // Measured on the escaped element, the same one multiget_body writes, so the counted bytes are
    // those sent.
    size_t element = href_element(m.href).size();
    if (frame + element > kMaxMultigetBody) {
      unaskable.push_back(m.href);
      continue;
    }
    int64_t size = std::max<int64_t>(m.size, 0);
    // A run is closed only when it holds something, which lets an oversized member through alone.
    // With a budget of 8, declared sizes 5, 4, 3, 9 make the runs 5, then 4 and 3, then 9. An
    // undeclared size counts as 0.
    if (!current.empty() && (current.size() == kMaxMultigetHrefs || body + element > kMaxMultigetBody ||
                             declared + size > kMultigetDeclaredBytes)) {
      batches.push_back(std::move(current));
      current.clear();
      body = frame;
      declared = 0;
    }
    current.push_back(m);
    body += element;
    declared += size;
  }
  if (!current.empty()) batches.push_back(std::move(current));
  return batches;
}

std::string multiget_body(const DavMultigetForm& form, const std::vector<DavMember>& batch) {
  std::string body = form.head;
  for (const DavMember& m : batch) body += href_element(m.href);
  return body + form.tail;
}

bool dav_fetch_members(const CalDav& dav, const std::string& url, const DavMultigetForm& form,
                       const std::vector<DavMember>& members, const DavMemberSink& sink, DavStepFailure& failure) {
  std::vector<std::string> unaskable;
  std::vector<std::vector<DavMember>> batches =
      multiget_batches(form.head.size() + form.tail.size(), members, unaskable);
  Fetch fetch(dav, url, form, sink);
  // Recorded before any request, so this failure is the one reported, yet the batches are still
  // fetched.
  for (const std::string& href : unaskable) fetch.fail(form.report + " href too long to request: " + href, "network");
  for (const std::vector<DavMember>& b : batches) fetch.batch(b);
  if (fetch.failure.error.empty()) return true;
  failure = fetch.failure;
  return false;
}

}  // namespace orvane
