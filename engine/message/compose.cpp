#include "message/compose.h"

#include <locale.h>
#include <time.h>

#include <cstring>

#include "message/address_list.h"
#include "message/ascii_address.h"
#include "message/outgoing_header.h"
#include "mime/transfer_decode.h"
#include "store/base/clock.h"
#include "store/base/ids.h"
#include "store/base/text.h"

namespace orvane {

namespace {

constexpr size_t kBase64Line = 76;
constexpr const char kPlainType[] = "text/plain; charset=UTF-8";
constexpr const char kHtmlType[] = "text/html; charset=UTF-8";
// Message-ID domain for an account address that has none.
constexpr const char kLocalDomain[] = "orvane.local";

void put_line(std::ostringstream& out, const std::string& line) { out << line << "\r\n"; }

void put_header(std::ostringstream& out, const std::string& line) {
  put_line(out, fold_header_line(line));
}

void put_base64_lines(std::ostringstream& out, const std::string& b64) {
  for (size_t i = 0; i < b64.size(); i += kBase64Line) put_line(out, b64.substr(i, kBase64Line));
}

// Unstructured text (a subject or display name) as written, or, when its
// header line would pass the limit, as a run of short encoded words that the
// line can fold between. `rest` is the length of the rest of the line.
std::string fitting(const std::string& written, const std::string& text, size_t rest) {
  if (rest + written.size() <= kMaxHeaderLine) return written;
  return encoded_words(text);
}

// An address as a header without SMTPUTF8 carries it: its domain in
// A-labels. One that has no such form stays as it is; a send refuses it
// before it is queued.
std::string header_address(const std::string& address) {
  std::string problem;
  return ascii_address(address, problem).value_or(address);
}

std::string from_value(const Account& account) {
  std::string email = header_address(without_crlf(account.email));
  if (account.display_name.empty()) return email;
  std::string address = " <" + email + ">";
  const std::string& name = account.display_name;
  return fitting(display_phrase(name), name, std::strlen("From: ") + address.size()) + address;
}

std::string mailbox_value(const ListedMailbox& m) {
  const std::string address = header_address(m.address);
  return m.name.empty() ? address : display_phrase(m.name) + " <" + address + ">";
}

// One recipient text as the To or Cc header carries it. Plain ASCII goes
// as written. Text beyond it is written again, mailbox by mailbox, for a
// header holds ASCII only: each display name (and group name) a phrase,
// RFC 2047 encoded where it is not ASCII, each domain in A-labels. Text
// that is no address list goes as written too: a send refuses it before it
// is queued.
std::string header_addresses(const std::string& text) {
  std::vector<ListedElement> elements;
  if (is_ascii(text) || !read_address_list(text, elements)) return text;
  std::string out;
  for (const ListedElement& element : elements) {
    if (!out.empty()) out += ", ";
    std::string mailboxes;
    for (const ListedMailbox& m : element.mailboxes)
      mailboxes += (mailboxes.empty() ? "" : ", ") + mailbox_value(m);
    out += element.group ? display_phrase(*element.group) + ": " + mailboxes + ";" : mailboxes;
  }
  return out;
}

std::string address_list(const json& value) {
  if (value.is_string()) return header_addresses(without_crlf(value.get<std::string>()));
  std::string out;
  if (!value.is_array()) return out;
  for (const json& element : value) {
    if (!element.is_string()) continue;
    if (!out.empty()) out += ", ";
    out += header_addresses(without_crlf(element.get<std::string>()));
  }
  return out;
}

std::string date_value() {
  std::tm tm{};
  gmtime_utc(now_epoch(), tm);
  // English day and month names whatever locale the process runs in.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
  char buf[64];
  size_t n = strftime_l(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm, c_locale);
  return std::string(buf, n);
}

// A Message-ID is ASCII: a domain beyond it goes as its A-labels.
std::string message_id_domain(const std::string& email) {
  size_t at = email.rfind('@');
  if (at == std::string::npos || at + 1 == email.size()) return kLocalDomain;
  std::string problem;
  return ascii_domain(email.substr(at + 1), problem).value_or(kLocalDomain);
}

std::string message_id_for(const Account& account, const json& draft) {
  std::string id = without_crlf(js_value<std::string>(draft, "message_id", ""));
  return "<" + (usable_message_id(id) ? id : new_message_id(account.email)) + ">";
}

void emit_alternative(std::ostringstream& out, const std::string& boundary,
                      const std::string& text, const std::string& html) {
  put_line(out, "--" + boundary);
  emit_b64_part(out, kPlainType, text);
  put_line(out, "--" + boundary);
  emit_b64_part(out, kHtmlType, html);
  put_line(out, "--" + boundary + "--");
}

// Client base64 goes out as given, re-wrapped; its own line breaks and blanks
// are dropped first so that no bare line feed reaches the SMTP stream.
std::string base64_without_breaks(const std::string& b64) {
  std::string out;
  out.reserve(b64.size());
  for (char c : b64) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') out += c;
  }
  return out;
}

std::string attachment_type(const json& entry) {
  return without_crlf(js_value<std::string>(entry, "mime_type", "application/octet-stream"));
}
std::string attachment_name(const json& entry) {
  return without_crlf(js_value<std::string>(entry, "filename", "file"));
}

void emit_attachment(std::ostringstream& out, const std::string& boundary, const json& entry) {
  std::string type = attachment_type(entry);
  std::string name = quoted_string(attachment_name(entry));
  put_line(out, "--" + boundary);
  put_header(out, "Content-Type: " + type + "; name=" + name);
  put_header(out, "Content-Disposition: attachment; filename=" + name);
  put_line(out, "Content-Transfer-Encoding: base64");
  put_line(out, "");
  put_base64_lines(out, base64_without_breaks(js_value<std::string>(entry, "content_base64", "")));
}

void emit_body(std::ostringstream& out, const std::string& boundary, const json& draft) {
  std::string text = js_value<std::string>(draft, "body_text", "");
  std::string html = js_value<std::string>(draft, "body_html", "");
  json attachments = js_value<json>(draft, "attachments", json::array());

  if (attachments.empty()) {
    if (html.empty()) {
      emit_b64_part(out, kPlainType, text);
    } else if (text.empty()) {
      emit_b64_part(out, kHtmlType, html);
    } else {
      put_line(out, "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"");
      put_line(out, "");
      emit_alternative(out, boundary, text, html);
    }
    return;
  }

  put_line(out, "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"");
  put_line(out, "");
  put_line(out, "--" + boundary);
  if (!text.empty() && !html.empty()) {
    put_line(out, "Content-Type: multipart/alternative; boundary=\"" + boundary + "-alt\"");
    put_line(out, "");
    emit_alternative(out, boundary + "-alt", text, html);
  } else {
    emit_b64_part(out, kPlainType, text);
    if (!html.empty()) {
      put_line(out, "--" + boundary);
      emit_b64_part(out, kHtmlType, html);
    }
  }
  // An array gives its elements, an object its members' values in key order,
  // and a single scalar counts as one entry (taking every default).
  for (const json& entry : attachments) emit_attachment(out, boundary, entry);
  put_line(out, "--" + boundary + "--");
}

// The recipient texts of value: a string, or the strings of an array.
std::vector<std::string> recipient_texts(const json& value) {
  std::vector<std::string> out;
  if (value.is_string()) out.push_back(value.get<std::string>());
  if (value.is_array())
    for (const json& element : value)
      if (element.is_string()) out.push_back(element.get<std::string>());
  return out;
}

// Reads every recipient text of the draft into out; the first element
// without an address, with its field, when there is one.
std::string read_recipients(const json& draft, std::vector<std::string>& out) {
  for (const char* key : {"to", "cc", "bcc"}) {
    for (const std::string& text : recipient_texts(draft.value(key, json()))) {
      std::string bad;
      if (!parse_address_list(text, out, bad))
        return std::string("a recipient in ") + key + " holds no e-mail address: " + bad;
    }
  }
  return "";
}

}  // namespace

void emit_b64_part(std::ostringstream& out, const std::string& content_type,
                   const std::string& body) {
  put_line(out, "Content-Type: " + content_type);
  put_line(out, "Content-Transfer-Encoding: base64");
  put_line(out, "");
  put_base64_lines(out, base64_encode(body));
}

bool usable_message_id(const std::string& id) { return message_id_problem(id).empty(); }

std::string message_id_problem(const std::string& id) {
  if (id.empty()) return "message_id is empty";
  if (id.find_first_of("\t\r\n <>") != std::string::npos)
    return "message_id holds a blank, a line break or a stray angle bracket";
  if (id.find('@') == std::string::npos) return "message_id has no \"@\" (it takes the form id@domain)";
  if (std::strlen("Message-ID: <>") + id.size() > kMaxHeaderLine)
    return "message_id is too long for a header line";
  return "";
}

std::string bare_message_id(const std::string& id) {
  if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return id.substr(1, id.size() - 2);
  return id;
}

std::string new_message_id(const std::string& email) {
  return make_id("msg") + "@" + message_id_domain(without_crlf(email));
}

std::string build_mime(const Account& account, const json& draft, std::string* message_id_out) {
  std::string boundary = "orvane-" + make_id("b");
  std::string message_id = message_id_for(account, draft);
  if (message_id_out != nullptr) *message_id_out = message_id;

  std::string subject = js_value<std::string>(draft, "subject", "");
  std::string to = address_list(js_value<json>(draft, "to", json()));
  std::string cc = address_list(js_value<json>(draft, "cc", json()));

  std::ostringstream out;
  put_header(out, "From: " + from_value(account));
  put_header(out, "To: " + to);
  if (!cc.empty()) put_header(out, "Cc: " + cc);
  put_header(out,
             "Subject: " + fitting(unstructured_text(subject), subject, std::strlen("Subject: ")));
  put_line(out, "Date: " + date_value());
  put_line(out, "Message-ID: " + message_id);
  put_line(out, "MIME-Version: 1.0");
  emit_body(out, boundary, draft);
  return out.str();
}

bool has_unsafe_recipient(const json& draft) {
  const std::string unsafe("\r\n\0", 3);
  for (const char* key : {"to", "cc", "bcc"}) {
    json value = draft.value(key, json());
    if (!value.is_array()) value = json::array({value});
    for (const json& element : value)
      if (element.is_string() &&
          element.get_ref<const std::string&>().find_first_of(unsafe) != std::string::npos)
        return true;
  }
  return false;
}

std::vector<std::string> collect_recipients(const json& draft) {
  std::vector<std::string> out;
  read_recipients(draft, out);
  return out;
}

std::string recipient_problem(const json& draft) {
  if (has_unsafe_recipient(draft)) return kUnsafeRecipientError;
  std::vector<std::string> addresses;
  std::string problem = read_recipients(draft, addresses);
  if (!problem.empty()) return problem;
  for (const std::string& address : addresses)
    if (!ascii_address(address, problem)) return "cannot send to " + address + ": " + problem;
  return "";
}

json attachment_summaries(const json& draft) {
  json out = json::array();
  // The entries as emit_body walks them.
  for (const json& entry : js_value<json>(draft, "attachments", json::array())) {
    const std::string b64 = js_value<std::string>(entry, "content_base64", "");
    out.push_back(json{{"filename", attachment_name(entry)},
                       {"mime_type", attachment_type(entry)},
                       {"size_bytes", orvane_mime::body_base64_decoded_size(b64)}});
  }
  return out;
}

std::string attachment_problem(const json& draft) {
  size_t place = 0;
  for (const json& entry : js_value<json>(draft, "attachments", json::array())) {
    ++place;
    // Both go into header lines as they are, line breaks taken out: a NUL
    // would end such a line early, and the part would go out named as
    // nobody asked.
    const std::string name = js_value<std::string>(entry, "filename", "");
    if (name.find('\0') != std::string::npos ||
        js_value<std::string>(entry, "mime_type", "").find('\0') != std::string::npos)
      return "filename and mime_type of attachment " + std::to_string(place) + " must not contain NUL";
    if (base64_well_formed(js_value<std::string>(entry, "content_base64", ""))) continue;
    return "content_base64 of attachment " +
           (name.empty() ? std::to_string(place) : "\"" + name + "\"") + " is not base64";
  }
  return "";
}

}  // namespace orvane
