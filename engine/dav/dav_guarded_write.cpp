#include "dav/dav_guarded_write.h"

#include "store/base/text.h"

namespace orvane {

namespace {

std::string settle_refusal(const CalDav& dav, const std::string& href, const std::string& what,
                           const std::string& refusal, DavWriteOutcome& out) {
  DavResourceRead current;
  std::string read_error;
  if (!dav_read_resource(dav, href, what, current, read_error, out.category)) {
    // Settling a conflict without knowing the server's side could drop
    // the change: it is tried again instead.
    out.error = refusal + "; " + read_error;
    return "";
  }
  out.category = "server";
  out.error = refusal;
  if (!current.found) {
    out.gone = true;
    out.error += "; the server has no such resource";
    return "";
  }
  out.conflict = true;
  out.etag = std::move(current.etag);
  return std::move(current.text);
}

// Whether the server's copy after a conflict says what one of texts says.
bool says_one_of(const DavResourceKind& kind, const std::vector<std::string>& texts, const std::string& theirs) {
  for (const std::string& mine : texts) {
    if (kind.same_content(mine, theirs)) return true;
  }
  return false;
}

}  // namespace

bool dav_read_resource(const CalDav& dav, const std::string& href, const std::string& what,
                       DavResourceRead& read, std::string& error, std::string& category) {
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
                              url_host(dav.resolve(href)), r.body);
    category = write_refusal_category(r.status);
    return false;
  }
  read.found = true;
  read.text = std::move(r.body);
  read.etag = std::move(r.etag);
  return true;
}

std::string dav_settle_write_refusal(const CalDav& dav, const std::string& href,
                                     const std::string& what, DavWriteOutcome& out) {
  return settle_refusal(dav, href, what,
                        "server rejected the write with 412 (etag precondition failed)", out);
}

std::string dav_settle_delete_refusal(const CalDav& dav, const std::string& href,
                                      const std::string& what, DavWriteOutcome& out) {
  std::string text = settle_refusal(
      dav, href, what, "server rejected the delete with 412 (etag precondition failed)", out);
  if (out.gone) {
    out = DavWriteOutcome();
    out.ok = true;
    out.already_gone = true;
  }
  return text;
}

bool dav_fetch_resource(const CalDav& dav, const std::string& href, std::string& text, std::string& etag) {
  DavResponse r = dav.request("GET", dav.resolve(href), "", "", {});
  if (!r.ok || !is_2xx(r.status)) return false;
  text = std::move(r.body);
  etag = std::move(r.etag);
  return true;
}

std::string dav_put_guarded(const CalDav& dav, const DavResourceKind& kind, const std::string& href,
                            const std::string& text, const std::string& known_etag, bool create,
                            const std::vector<std::string>& sent_before, DavWriteOutcome& out) {
  const std::string what = kind.what;
  DavResponse r = dav.request("PUT", dav.resolve(href), text, kind.content_type,
                              precondition_headers(create, known_etag));
  if (!r.ok) {
    out.error = what + " write transport failed: " + r.error;
    return "";
  }
  if (r.status == 412) {
    if (create) {
      // The resource exists already. When it is this object (an earlier
      // attempt that got through), the server's copy is the result; another
      // object under the same name must not be taken for it.
      std::string server_text;
      std::string server_etag;
      if (dav_fetch_resource(dav, href, server_text, server_etag) &&
          kind.same_object(text, server_text, href, server_etag)) {
        out.ok = true;
        out.etag = std::move(server_etag);
        return server_text;
      }
      return dav_settle_write_refusal(dav, href, what, out);
    }
    std::string server_text = dav_settle_write_refusal(dav, href, what, out);
    if (!out.conflict) return server_text;
    if (kind.same_content(text, server_text)) {
      // What this write says is there already: an attempt whose answer was
      // lost carried it out.
      std::string etag = std::move(out.etag);
      out = DavWriteOutcome();
      out.ok = true;
      out.etag = std::move(etag);
      return "";
    }
    if (!says_one_of(kind, sent_before, server_text)) return server_text;
    // The server changed the resource with an earlier write of ours, whose
    // answer was lost: this one goes on top of it.
    std::string on_tag = out.etag;
    out = DavWriteOutcome();
    return dav_put_guarded(dav, kind, href, text, on_tag, false, {}, out);
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    out.etag = r.etag;
    if (out.etag.empty()) {
      std::string ignored;
      dav_fetch_resource(dav, href, ignored, out.etag);
    }
    return "";
  }
  out.error = with_server_reply(what + " write failed with HTTP " + std::to_string(r.status),
                                url_host(dav.resolve(href)), r.body);
  out.category = write_refusal_category(r.status);
  return "";
}

std::string dav_delete_guarded(const CalDav& dav, const DavResourceKind& kind, const std::string& href,
                               const std::string& known_etag, const std::vector<std::string>& sent_before,
                               DavWriteOutcome& out) {
  const std::string what = kind.what;
  DavResponse r = dav.request("DELETE", dav.resolve(href), "", "", precondition_headers(false, known_etag));
  if (!r.ok) {
    out.error = what + " delete transport failed: " + r.error;
    return "";
  }
  if (r.status == 412) {
    std::string server_text = dav_settle_delete_refusal(dav, href, what, out);
    if (!out.conflict || !says_one_of(kind, sent_before, server_text)) return server_text;
    // The version there is an earlier write of ours, whose answer was lost.
    std::string on_tag = out.etag;
    out = DavWriteOutcome();
    return dav_delete_guarded(dav, kind, href, on_tag, {}, out);
  }
  if (r.status == 404) {
    out.ok = true;
    out.already_gone = true;
    return "";
  }
  if (is_2xx(r.status)) {
    out.ok = true;
    return "";
  }
  out.error = with_server_reply(what + " delete failed with HTTP " + std::to_string(r.status),
                                url_host(dav.resolve(href)), r.body);
  out.category = write_refusal_category(r.status);
  return "";
}

}  // namespace orvane
