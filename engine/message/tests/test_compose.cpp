/*
 * Checks how a JSON draft and an account become a MIME message, and how recipients, attachments
 * and message ids are validated and listed. Most tests build a message with build_mime and compare
 * it as lines; since the boundary, date and generated id differ per message, the golden texts are
 * compared after those are replaced by fixed words. Other tests feed the message to the engine's
 * own parsers and compare what comes back with the draft. Tests that index into the lines rely on
 * the header order From, To, optional Cc, Subject, Date, Message-ID.
 */
#include "message/compose.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "exports/orvane_ffi.h"
#include "message/parse_bridge.h"
#include "store/base/text.h"

namespace orvane {
namespace {

// The defaults give the sender that the golden texts spell out, so changing them means changing
// those texts too.
Account sender(const std::string& display_name = "Me", const std::string& email = "me@example.com") {
  Account a;
  a.email = email;
  a.display_name = display_name;
  return a;
}

// The input must have bare line feeds; a CR already there would be doubled.
std::string crlf(const std::string& lf_text) {
  std::string out;
  for (char c : lf_text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The boundary of a message: "orvane-b-" and hex digits.
std::string boundary_of(const std::string& mime) {
  // The hex run ends at the closing quote or at the "-alt" suffix of a nested boundary. The suffix
  // is therefore not part of the result, and a nested boundary normalises to BOUNDARY-alt. The 9
  // is the length of "orvane-b-".
  size_t at = mime.find("orvane-b-");
  if (at == std::string::npos) return std::string();
  size_t end = mime.find_first_not_of("0123456789abcdef", at + 9);
  return mime.substr(at, end - at);
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // A message with one part has no boundary, so boundary_of hands in an empty text here. An empty
  // text is found at any position, and the loop would go on inserting without end.
  if (from.empty()) return;
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not replaced again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The message with its random and time-dependent parts replaced by fixed
// words: the boundary, the Date value and the Message-ID.
std::string normalised(const std::string& mime, const std::string& message_id) {
  std::string out = mime;
  replace_all(out, boundary_of(mime), "BOUNDARY");
  replace_all(out, message_id, "<MID>");
  size_t date = out.find("\r\nDate: ");
  if (date != std::string::npos) {
    // Skips the 8 characters of "\r\nDate: " so that the value alone, up to the next CR LF, is
    // replaced.
    date += 8;
    out.replace(date, out.find("\r\n", date) - date, "DATE");
  }
  return out;
}

// Splits at CR LF and leaves the line ends out; an empty line comes back as an empty string, so
// indexes match the lines of the message. The text must end in CR LF.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF at " << start;
    // Without this break, npos + 2 would wrap around to 1 and the loop would start over from
    // there.
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// The + 2 keeps the CR LF of the last header line, which lines_of needs. The message must contain
// the empty line that ends the headers.
std::string header_block(const std::string& mime) { return mime.substr(0, mime.find("\r\n\r\n") + 2); }

// ---- Golden texts of every body layout ------------------------------------------

struct Golden {
  const char* name;
  const char* draft;
  const char* expected;  // LF line ends here; the message has CR LF
};

// The rows show how the layout is chosen. One body gives a single part, two give
// multipart/alternative, and attachments wrap it all in multipart/mixed, with the alternative
// nested inside. HTML with an attachment but no text gets an empty text part and no alternative.
// An attachment without a name or type falls back to "file" and application/octet-stream, and
// empty content leaves no body line at all. A bcc address does not appear in the text.
const Golden kGolden[] = {
    {"plain only", R"({"to":"a@x.org","subject":"Hi","body_text":"Hello"})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "SGVsbG8=\n"},
    {"only to and subject", R"({"to":"a@x.org","subject":"Hi"})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"},
    {"html only", R"({"to":"a@x.org","subject":"Hi","body_html":"<p>Hi</p>"})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "PHA+SGk8L3A+\n"},
    {"text and html",
     R"({"to":["a@x.org","b@x.org"],"cc":"c@x.org","bcc":"d@x.org","subject":"Hi",
         "body_text":"Hello","body_html":"<p>Hi</p>"})",
     "From: Me <me@example.com>\n"
     "To: a@x.org, b@x.org\n"
     "Cc: c@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/alternative; boundary=\"BOUNDARY\"\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "SGVsbG8=\n"
     "--BOUNDARY\n"
     "Content-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "PHA+SGk8L3A+\n"
     "--BOUNDARY--\n"},
    {"text with an attachment",
     R"({"to":"a@x.org","subject":"Hi","body_text":"Hello",
         "attachments":[{"filename":"a.pdf","mime_type":"application/pdf",
                         "content_base64":"UERGLWJ5dGVz"}]})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "SGVsbG8=\n"
     "--BOUNDARY\n"
     "Content-Type: application/pdf; name=\"a.pdf\"\n"
     "Content-Disposition: attachment; filename=\"a.pdf\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "UERGLWJ5dGVz\n"
     "--BOUNDARY--\n"},
    {"text, html and two attachments",
     R"({"to":"a@x.org","subject":"Hi","body_text":"Hello","body_html":"<p>Hi</p>",
         "attachments":[{"filename":"a.pdf","mime_type":"application/pdf",
                         "content_base64":"UERGLWJ5dGVz"},{}]})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: multipart/alternative; boundary=\"BOUNDARY-alt\"\n"
     "\n"
     "--BOUNDARY-alt\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "SGVsbG8=\n"
     "--BOUNDARY-alt\n"
     "Content-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "PHA+SGk8L3A+\n"
     "--BOUNDARY-alt--\n"
     "--BOUNDARY\n"
     "Content-Type: application/pdf; name=\"a.pdf\"\n"
     "Content-Disposition: attachment; filename=\"a.pdf\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "UERGLWJ5dGVz\n"
     "--BOUNDARY\n"
     "Content-Type: application/octet-stream; name=\"file\"\n"
     "Content-Disposition: attachment; filename=\"file\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "--BOUNDARY--\n"},
    {"html with an inline text part and an attachment",
     R"({"to":"a@x.org","subject":"Hi","body_html":"<p>Hi</p>",
         "attachments":[{"filename":"a.pdf","mime_type":"application/pdf",
                         "content_base64":"UERGLWJ5dGVz"}]})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: Hi\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: text/html; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "PHA+SGk8L3A+\n"
     "--BOUNDARY\n"
     "Content-Type: application/pdf; name=\"a.pdf\"\n"
     "Content-Disposition: attachment; filename=\"a.pdf\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "UERGLWJ5dGVz\n"
     "--BOUNDARY--\n"},
    {"non-ASCII subject and a single-scalar attachment",
     R"({"to":"a@x.org","subject":"你好","attachments":""})",
     "From: Me <me@example.com>\n"
     "To: a@x.org\n"
     "Subject: =?UTF-8?B?5L2g5aW9?=\n"
     "Date: DATE\n"
     "Message-ID: <MID>\n"
     "MIME-Version: 1.0\n"
     "Content-Type: multipart/mixed; boundary=\"BOUNDARY\"\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: text/plain; charset=UTF-8\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "--BOUNDARY\n"
     "Content-Type: application/octet-stream; name=\"file\"\n"
     "Content-Disposition: attachment; filename=\"file\"\n"
     "Content-Transfer-Encoding: base64\n"
     "\n"
     "--BOUNDARY--\n"},
};

TEST(BuildMime, GoldenLayouts) {
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    std::string message_id;
    // The id is generated anew for each message, so it has to be handed back for normalised to
    // find it.
    std::string mime = build_mime(sender(), json::parse(g.draft), &message_id);
    EXPECT_EQ(normalised(mime, message_id), crlf(g.expected));
  }
}

TEST(BuildMime, BoundaryIsDrawnFreshAndDateIsRfc5322) {
  // Both bodies are set because a message with a single part would carry no boundary to compare.
  json draft = {{"to", "a@x.org"}, {"body_text", "x"}, {"body_html", "y"}};
  std::string first = build_mime(sender(), draft, nullptr);
  std::string second = build_mime(sender(), draft, nullptr);
  // Putting the quote and line end right after the cut-out boundary proves that nothing but hex
  // digits follows the prefix.
  EXPECT_NE(first.find("boundary=\"" + boundary_of(first) + "\"\r\n"), std::string::npos);
  EXPECT_NE(boundary_of(first), boundary_of(second));
  std::vector<std::string> lines = lines_of(first);
  // Index 3 is the Date line because the draft has no cc: From, To, Subject, Date. The fixed +0000
  // means the time is written in UTC.
  EXPECT_THAT(lines[3], testing::MatchesRegex(
                            "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
                            "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\+0000"));
}

// The hex digits two ids begin with alike.
size_t shared_leading_digits(const std::string& a, const std::string& b) {
  // Stops at the end of the shorter id, so ids of different lengths can be compared.
  size_t n = 0;
  while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
  return n;
}

// The Message-ID and the boundary are read by every recipient and server:
// two made a microsecond apart share no more leading digits than chance
// gives, so neither tells when the message was written.
TEST(BuildMime, IdsThatLeaveTheMachineCarryNoCreationTime) {
  // Cuts out the run of hex digits behind a marker, which must occur in the id. In a Message-ID
  // the run ends at the "@"; boundary_of has already cut the boundary to its digits, so there it
  // runs to the end.
  auto hex = [](const std::string& id, const std::string& after) {
    size_t at = id.find(after) + after.size();
    return id.substr(at, id.find_first_not_of("0123456789abcdef", at) - at);
  };
  const json draft = {{"to", "a@x.org"}, {"body_text", "x"}, {"body_html", "y"}};
  std::string first_id;
  std::string second_id;
  const std::string first = build_mime(sender(), draft, &first_id);
  // The pause makes the two clock readings differ, yet an id that began with a time would still
  // share its high digits and fail the check below.
  std::this_thread::sleep_for(std::chrono::microseconds(1));
  const std::string second = build_mime(sender(), draft, &second_id);
  // Sharing five leading digits by chance: about one pair in a million.
  EXPECT_LT(shared_leading_digits(hex(first_id, "<msg-"), hex(second_id, "<msg-")), 5u)
      << first_id << " " << second_id;
  // Each hex digit has 16 values, so five equal ones have a chance of 1 in 16^5, or 1,048,576. A
  // rare failure here can be pure chance.
  EXPECT_LT(shared_leading_digits(hex(boundary_of(first), "orvane-b-"),
                                  hex(boundary_of(second), "orvane-b-")),
            5u)
      << boundary_of(first) << " " << boundary_of(second);
}

TEST(BuildMime, Base64LinesOf76) {
  // The length counts base64 characters, not decoded bytes. 153 is two full lines and one
  // character over, while 152 and 76 must not leave an empty line behind. A run of 153 is no valid
  // base64, so the text is rewrapped without being decoded.
  struct Case {
    size_t length;
    std::vector<size_t> lines;
  };
  for (const Case& c : {Case{152, {76, 76}}, Case{153, {76, 76, 1}}, Case{76, {76}}, Case{0, {}}}) {
    SCOPED_TRACE(c.length);
    std::string content(c.length, 'A');
    json draft = {{"attachments", json::array({{{"content_base64", content}}})}};
    std::string mime = build_mime(sender(), draft, nullptr);
    std::vector<std::string> lines = lines_of(mime);
    // Searched from the end, because the empty text part in front of the attachment has the same
    // header line.
    auto cte = std::find(lines.rbegin(), lines.rend(), "Content-Transfer-Encoding: base64");
    ASSERT_NE(cte, lines.rend());
    // For 152 characters the message has 20 lines and the header is at index 15, 4 from the end.
    // 20 - 4 is 16, the empty line, and one more gives 17, the first content line.
    size_t body = lines.size() - (cte - lines.rbegin()) + 1;  // after the empty line
    std::vector<size_t> lengths;
    // Leaves out the last line, the closing boundary. With empty content the start is already that
    // line, and the list stays empty.
    for (size_t i = body; i + 1 < lines.size(); ++i) lengths.push_back(lines[i].size());
    EXPECT_EQ(lengths, c.lines);
    EXPECT_THAT(lines.back(), testing::StartsWith("--orvane-b-"));
  }
  // A body part's own encoding wraps the same way: 114 bytes give 152
  // characters, 115 give 156.
  for (auto [bytes, count] : {std::pair{114, 2}, std::pair{115, 3}}) {
    std::ostringstream out;
    emit_b64_part(out, "text/plain; charset=UTF-8", std::string(bytes, 'x'));
    std::vector<std::string> lines = lines_of(out.str());
    // Two header lines and the empty line come first, which is why the first content line has
    // index 3.
    EXPECT_EQ(lines.size(), 3u + count);
    EXPECT_EQ(lines[3].size(), 76u);
  }
}

TEST(BuildMime, ClientBase64IsRewrappedWithoutItsOwnBreaks) {
  // Holds a CR LF, a lone LF, a blank with a tab, and a lone CR at the end. All must go, leaving
  // the 16 characters of four base64 groups on one line.
  std::string wrapped = "QUJD\r\nREVG\nR0hJ \tSktM\r";
  json draft = {{"attachments", json::array({{{"content_base64", wrapped}}})}};
  std::string mime = build_mime(sender(), draft, nullptr);
  EXPECT_NE(mime.find("\r\n\r\nQUJDREVGR0hJSktM\r\n--"), std::string::npos);
  // Checks both directions, so neither a CR nor an LF from the client can survive alone anywhere
  // in the message.
  for (size_t i = 0; i < mime.size(); ++i) {
    if (mime[i] == '\n') {
      ASSERT_EQ(mime[i - 1], '\r') << "bare line feed at " << i;
    }
    if (mime[i] == '\r') {
      ASSERT_EQ(mime[i + 1], '\n') << "bare carriage return at " << i;
    }
  }
}

TEST(BuildMime, FromLine) {
  struct Case {
    const char* display_name;
    const char* email;
    const char* from_line;
  };
  // Three forms of a name are covered: plain words go as they are, a comma, quote or backslash
  // forces a quoted string with escapes, and text beyond ASCII becomes an encoded word. With no
  // name the address stands without angle brackets. Line breaks are dropped from the address, so
  // what follows them stays on the From line, and an international domain is written as an
  // A-label.
  const Case cases[] = {
      {"", "me@example.com", "From: me@example.com"},
      {"Me", "me@example.com", "From: Me <me@example.com>"},
      {"张三", "me@example.com", "From: =?UTF-8?B?5byg5LiJ?= <me@example.com>"},
      {"Doe, John", "me@example.com", "From: \"Doe, John\" <me@example.com>"},
      {"J. \"Jay\" O\\Doe", "me@example.com", "From: \"J. \\\"Jay\\\" O\\\\Doe\" <me@example.com>"},
      {"", "me@example.com\r\nBcc: x@evil.org", "From: me@example.comBcc: x@evil.org"},
      {"王", "me@bücher.example", "From: =?UTF-8?B?546L?= <me@xn--bcher-kva.example>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from_line);
    std::string mime = build_mime(sender(c.display_name, c.email), json::object(), nullptr);
    EXPECT_EQ(lines_of(mime).front(), c.from_line);
  }
}

TEST(BuildMime, AddressLines) {
  struct Case {
    const char* draft;
    const char* to_line;
    const char* cc_line;  // null: no Cc line
  };
  // Entries of an array are joined with ", ", and those that are empty or no strings are skipped.
  // If nothing is left the Cc line disappears, but the To line stays with an empty value. Rows
  // with R"j( need that delimiter because their JSON contains )" and would end a plain raw string
  // early.
  const Case cases[] = {
      {R"({"to":["a@x.org","B <b@x.org>","c@x.org"]})", "To: a@x.org, B <b@x.org>, c@x.org", nullptr},
      {R"({"to":"a@x.org, b@x.org","cc":""})", "To: a@x.org, b@x.org", nullptr},
      {R"({"to":["a@x.org",7,"b@x.org"],"cc":[]})", "To: a@x.org, b@x.org", nullptr},
      {R"({"cc":["","c@x.org"]})", "To: ", "Cc: c@x.org"},
      {R"({"to":"a@x.org\r\nBcc: evil@x.org","cc":["c@x.org\n"]})", "To: a@x.orgBcc: evil@x.org",
       "Cc: c@x.org"},
      {R"({"to":{"a":"a@x.org"},"cc":5})", "To: ", nullptr},
      // A header holds ASCII: a list beyond it is written again mailbox by
      // mailbox, names encoded, domains as A-labels, and a bare address
      // named by a comment given that name.
      {R"j({"to":["Jürgen Groß <jg@x.org>","张三 <zs@bücher.example>"],"cc":"\"李, 四\" <l@x.org>, b@x.org (Bob)"})j",
       "To: =?UTF-8?B?SsO8cmdlbiBHcm/Dnw==?= <jg@x.org>, =?UTF-8?B?5byg5LiJ?= <zs@xn--bcher-kva.example>",
       "Cc: =?UTF-8?B?5p2OLCDlm5s=?= <l@x.org>, Bob <b@x.org>"},
      {R"j({"to":"项目组: a@中文.中国, \"Lee, Ann\" <ann@x.org>;, zs@x.org (张三 \\(Zhang\\))"})j",
       "To: =?UTF-8?B?6aG555uu57uE?=: a@xn--fiq228c.xn--fiqs8s, \"Lee, Ann\" <ann@x.org>;, "
       "=?UTF-8?B?5byg5LiJIChaaGFuZyk=?= <zs@x.org>",
       nullptr},
      // What has no ASCII form goes as given: a send refuses it first.
      {R"({"to":"用户@x.org, Lee, 安 <a@x.org>"})", "To: 用户@x.org, Lee, 安 <a@x.org>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draft);
    // To is at index 1 whatever the draft holds. Index 2 is Cc when there is one and Subject when
    // there is not, which the else branch relies on.
    std::vector<std::string> lines = lines_of(header_block(build_mime(sender(), json::parse(c.draft), nullptr)));
    EXPECT_EQ(lines[1], c.to_line);
    if (c.cc_line) {
      EXPECT_EQ(lines[2], c.cc_line);
    } else {
      EXPECT_THAT(lines[2], testing::StartsWith("Subject: "));
    }
  }
  // Bcc recipients reach the envelope through collect_recipients; the message text must not give
  // them away to the others.
  std::string mime = build_mime(sender(), {{"bcc", "hidden@x.org"}}, nullptr);
  EXPECT_EQ(mime.find("hidden"), std::string::npos);
  EXPECT_EQ(mime.find("Bcc"), std::string::npos);
}

TEST(BuildMime, MessageId) {
  struct Case {
    json value;
    const char* used;  // null: a generated one
  };
  // A trailing line break is removed and the id is used. An id that already has angle brackets is
  // not taken, nor one with blanks, without an "@", too long or not a string; each is replaced by
  // a generated id rather than reported. bare_message_id is what takes a pair of brackets off.
  const Case cases[] = {
      {"abc@x.org", "<abc@x.org>"},
      {"abc@x.org\r\n", "<abc@x.org>"},
      {"<abc@x.org>", nullptr},
      {"abc @x.org", nullptr},
      {"abc\t@x.org", nullptr},
      {"abc.x.org", nullptr},
      {"", nullptr},
      {42, nullptr},
      {std::string(1000, 'a') + "@x.org", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    std::string id;
    std::string mime = build_mime(sender(), {{"message_id", c.value}}, &id);
    // The returned id has its angle brackets and must be the very text on the header line.
    // MIME-Version following directly shows that no further header slipped in behind it.
    EXPECT_NE(mime.find("\r\nMessage-ID: " + id + "\r\nMIME-Version: 1.0\r\n"), std::string::npos);
    if (c.used) {
      EXPECT_EQ(id, c.used);
    } else {
      EXPECT_THAT(id, testing::MatchesRegex("<msg-[0-9a-f]+@example\\.com>"));
    }
  }

  struct Domain {
    const char* email;
    const char* domain;
  };
  // A generated id takes the domain behind the last "@" of the sender's address, as an A-label if
  // it is international. An address without a domain, or with one that has no valid ASCII form,
  // falls back to orvane.local.
  for (const Domain& d : {Domain{"a@b@c.org", "c.org"}, Domain{"nobody", "orvane.local"},
                          Domain{"me@", "orvane.local"}, Domain{"me@bücher.example", "xn--bcher-kva.example"},
                          Domain{"me@☃.example", "orvane.local"}}) {
    std::string id;
    build_mime(sender("", d.email), json::object(), &id);
    EXPECT_THAT(id, testing::EndsWith(std::string("@") + d.domain + ">")) << d.email;
  }
}

TEST(BuildMime, NotAnObjectDraftGivesEmptyPlainMessage) {
  std::string id;
  // An array counts as a draft without fields, so a message still comes out. collect_recipients is
  // stricter and throws when the draft is no object.
  std::string mime = build_mime(sender(), json::array({1, 2}), &id);
  EXPECT_EQ(normalised(mime, id), crlf("From: Me <me@example.com>\n"
                                       "To: \n"
                                       "Subject: \n"
                                       "Date: DATE\n"
                                       "Message-ID: <MID>\n"
                                       "MIME-Version: 1.0\n"
                                       "Content-Type: text/plain; charset=UTF-8\n"
                                       "Content-Transfer-Encoding: base64\n"
                                       "\n"));
}

TEST(BuildMime, AttachmentsOfEveryShape) {
  struct Case {
    json attachments;
    size_t parts;
  };
  // Arrays and objects give one part per entry, null gives none, and a string or number, even an
  // empty string, counts as one attachment with default values.
  const Case cases[] = {
      {json::object(), 0},
      {json::array(), 0},
      {nullptr, 0},
      {"", 1},
      {7, 1},
      {{{"b", {{"filename", "b.txt"}}}, {"a", {{"filename", "a.txt"}}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attachments.dump());
    std::string mime = build_mime(sender(), {{"body_text", "x"}, {"attachments", c.attachments}}, nullptr);
    size_t parts = 0;
    // Counts the disposition lines, since the body parts have none and so do not add to the
    // number.
    for (size_t at = mime.find("Content-Disposition: attachment"); at != std::string::npos;
         at = mime.find("Content-Disposition: attachment", at + 1)) {
      ++parts;
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(mime.find("multipart/mixed") != std::string::npos, c.parts > 0);
  }
  // Object members come in key order.
  std::string mime = build_mime(
      sender(), {{"attachments", {{"b", {{"filename", "b.txt"}}}, {"a", {{"filename", "a.txt"}}}}}},
      nullptr);
  // The draft names b first, so this order can come from sorting by key but not from the order of
  // writing.
  EXPECT_LT(mime.find("a.txt"), mime.find("b.txt"));
}

TEST(BuildMime, ClientTextCannotStartAHeaderLine) {
  json draft = {{"to", "a@x.org"},
                {"subject", "Hi\r\nBcc: evil@x.org"},
                {"attachments",
                 json::array({{{"filename", "a\r\nX-Evil: 1\".txt"},
                               {"mime_type", "text/plain\r\nX-Evil: 2"},
                               {"content_base64", "QUJD"}}})}};
  std::string mime = build_mime(sender("Me\r\nX-Evil: 3"), draft, nullptr);
  // Text after a line break may stay, but only in the middle of a line, where a mail reader does
  // not take it for a header.
  for (const std::string& line : lines_of(mime)) {
    EXPECT_THAT(line, testing::Not(testing::StartsWith("Bcc")));
    EXPECT_THAT(line, testing::Not(testing::StartsWith("X-Evil")));
  }
  // The line break is dropped and the two halves join. The quote in the file name is escaped, so
  // it does not end the parameter early.
  EXPECT_NE(mime.find("\r\nContent-Type: text/plainX-Evil: 2; name=\"aX-Evil: 1\\\".txt\"\r\n"),
            std::string::npos);
  EXPECT_NE(mime.find("\r\nContent-Disposition: attachment; filename=\"aX-Evil: 1\\\".txt\"\r\n"),
            std::string::npos);
}

TEST(BuildMime, HeaderLinesStayWithin998Octets) {
  std::vector<std::string> many;
  for (int i = 0; i < 150; ++i) many.push_back("person" + std::to_string(i) + "@example.com");
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "中";
  // Each field goes past the limit in its own way: many short addresses, one run without a blank,
  // and 400 characters of three bytes each, which makes 1,200 bytes even before encoding.
  json draft = {{"to", many},
                {"cc", std::string(1200, 'c')},
                {"subject", cjk},
                {"attachments", json::array({{{"filename", std::string(1100, 'f') + " end.txt"},
                                              {"mime_type", "application/pdf"}}})}};
  std::string mime = build_mime(sender(std::string(1100, 'N')), draft, nullptr);
  for (const std::string& line : lines_of(mime)) EXPECT_LE(line.size(), 998u) << line.substr(0, 40);

  // Lines within the limit keep the Part's single-line form.
  std::string subject(998 - std::string("Subject: ").size(), 's');
  // "Subject: " takes 9 characters, so 989 more fill the line to exactly 998, and it must not be
  // folded yet.
  EXPECT_NE(build_mime(sender(), {{"subject", subject}}, nullptr).find("\r\nSubject: " + subject + "\r\n"),
            std::string::npos);
}

// The Subject and the sender's name as a reader gets them back: a text
// beyond ASCII as encoded words of at most 75 characters (a reader may
// refuse a longer one), whatever its length; an ASCII text that looks
// encoded is encoded too, so that it is never decoded into another.
TEST(BuildMime, SubjectAndSenderNameReadBackAsWritten) {
  std::string long_cjk;
  for (int i = 0; i < 150; ++i) long_cjk += "报";
  // The ten words for long_cjk follow from the limit of 75. The frame =?UTF-8?B? and ?= takes 12,
  // leaving 63, of which 60 are usable because base64 comes in groups of four. 60 characters hold
  // 45 bytes, or 15 characters of three bytes, and 150 / 15 is 10.
  const struct {
    std::string subject;
    std::string name;
    size_t subject_words;  // encoded words on the Subject line
  } cases[] = {
      {"Hi", "Ann Lee", 0},
      {"名字", "王小明", 1},
      {long_cjk, long_cjk, 10},
      {"=?UTF-8?B?SGk=?=", "=?UTF-8?B?SGk=?=", 1},
      {"Re: a =?utf-8?q?b?= c", "Lee =?utf-8?q?Ann?=", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject.substr(0, 30));
    const std::string mime =
        build_mime(sender(c.name, "me@example.com"), {{"subject", c.subject}}, nullptr);
    std::string subject_line;
    // Reads a single physical line. Ten words of 72 characters fit within 998, so the count below
    // does not depend on folding.
    for (const std::string& line : lines_of(header_block(mime)))
      if (line.starts_with("Subject: ")) subject_line = line.substr(9);
    size_t words = 0;
    for (size_t at = subject_line.find("=?UTF-8?B?"); at != std::string::npos;
         at = subject_line.find("=?UTF-8?B?", at + 1)) {
      // Starts behind the 10 characters of the opening marker and finds the closing "?=". Adding
      // its 2 characters gives the length of the whole encoded word.
      const size_t end = subject_line.find("?=", at + 10);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end + 2 - at, 75u);
      ++words;
    }
    EXPECT_EQ(words, c.subject_words) << subject_line;
    // A second reading by the parser shows that the words join without gaps or split characters,
    // and that text which looked encoded comes back literally.
    Message read;
    parse_eml(mime, read);
    EXPECT_EQ(read.subject, c.subject);
    EXPECT_EQ(read.from, c.name + " <me@example.com>");
  }
}

TEST(CollectRecipients, OrderTrimAndTypes) {
  json draft = {{"to", "a@x.org ,  b@x.org\t"},
                {"cc", json::array({" c@x.org", 5})},
                {"bcc", "   "},
                {"subject", "ignored@x.org"}};
  // The order is to, cc, bcc. Blanks and tabs around an address go, the number and the blank bcc
  // add nothing, and other fields are not read.
  EXPECT_THAT(collect_recipients(draft), testing::ElementsAre("a@x.org", "b@x.org", "c@x.org"));

  // Address lists: a quoted comma stays in its name, groups give their
  // members, comments and names stay out of the envelope.
  json more = {{"to", json::array({"\"Doe, John\" <j@x.org>", ",,"})},
               {"cc", json::object({{"x", "y@x.org"}})},
               {"bcc", json::array({"Team: d@x.org, e@x.org;", "a@x.org (me)"})}};
  // The entry with nothing but commas and the cc given as an object yield no one. From the comment
  // form only the address is taken.
  EXPECT_THAT(collect_recipients(more),
              testing::ElementsAre("j@x.org", "d@x.org", "e@x.org", "a@x.org"));
  EXPECT_TRUE(collect_recipients(json::object()).empty());
}

TEST(CollectRecipients, ProblemNamesTheFirstEntryThatCannotBeSentTo) {
  // An unquoted comma splits a name: Lee, Ann followed by an address becomes two entries, and the
  // first, Lee, has no address. The message quotes the failing entry and names its field.
  // International domains pass because they have an ASCII form, but a part before the "@" beyond
  // ASCII does not.
  const struct {
    json draft;
    const char* problem;
  } cases[] = {
      {{{"to", "a@x.org"}, {"cc", "\"Lee, Ann\" <ann@x.org>"}}, ""},
      {{{"to", " , "}}, ""},  // nobody at all is for the caller to tell
      {{{"to", "\"Lee, Ann\" <ann@x.org>, Lee>"}}, "a recipient in to holds no e-mail address: Lee>"},
      {{{"to", "Lee, Ann <ann@x.org>"}}, "a recipient in to holds no e-mail address: Lee"},
      {{{"to", "a@x.org"}, {"bcc", json::array({"b@x.org", "bob"})}},
       "a recipient in bcc holds no e-mail address: bob"},
      {{{"cc", "a@x.org\r\nRCPT TO:<evil@x.org>"}}, kUnsafeRecipientError},
      {{{"to", "ann@bücher.example, 中文.中国 <x@中文.中国>"}}, ""},
      {{{"to", "a@x.org"}, {"bcc", "张三 <用户@example.org>"}},
       "cannot send to 用户@example.org: the part before the \"@\" is not ASCII, and this engine "
       "cannot ask the server for SMTPUTF8"},
      {{{"cc", "x@-bad.example"}}, ""},  // an ASCII domain goes as written
      {{{"bcc", "y@☃.example"}},
       "cannot send to y@☃.example: its domain is no valid international domain name (string "
       "contains a disallowed character)"},
  };
  for (const auto& c : cases) EXPECT_EQ(recipient_problem(c.draft), c.problem) << c.draft.dump();
}

TEST(AttachmentProblem, NamesTheAttachmentThatIsNotBase64) {
  // Wraps a list as a draft, so that the rows below show the attachments alone.
  auto with = [](json attachments) { return json{{"attachments", std::move(attachments)}}; };
  EXPECT_EQ(attachment_problem(json::object()), "");
  // Line breaks inside the content are allowed, and empty content is no problem either.
  EXPECT_EQ(attachment_problem(with({{{"filename", "a.txt"}, {"content_base64", "aGk=\r\n"}},
                                     {{"content_base64", ""}}})),
            "");
  EXPECT_EQ(attachment_problem(with({{{"filename", "a.txt"}, {"content_base64", "aGk="}},
                                     {{"filename", "report.pdf"}, {"content_base64", "not base64!"}}})),
            "content_base64 of attachment \"report.pdf\" is not base64");
  // Missing padding is refused. Without a file name the attachment is named by its position,
  // counted from 1, so the second one is 2.
  EXPECT_EQ(attachment_problem(with({{{"content_base64", "aGk="}}, {{"content_base64", "aGk"}}})),
            "content_base64 of attachment 2 is not base64");
}

// What a user is shown of the attachments is what build_mime writes:
// the names and types it writes, every entry it walks, and the bytes each
// content decodes to.
TEST(AttachmentSummaries, AreTheAttachmentsBuildMimeWrites) {
  auto summary = [](const char* name, const char* type, size_t size) {
    return json{{"filename", name}, {"mime_type", type}, {"size_bytes", size}};
  };
  // Sizes are those of the decoded bytes, not of the text: "aGk=" with a line break is 2 bytes,
  // "aGVsbG8h" without padding is 6, and "aA==" is 1. The last two rows show that a scalar is
  // listed as one empty attachment, and that object members come in key order with line breaks
  // taken out of their names.
  const struct {
    json attachments;
    json shown;
  } cases[] = {
      {nullptr, json::array()},
      {json::array(), json::array()},
      {{{{"filename", "a.txt"}, {"mime_type", "text/plain"}, {"content_base64", "aGk=\r\n"}},
        {{"filename", "b.bin"}, {"content_base64", "aGVsbG8h"}},
        {{"filename", "c"}, {"content_base64", "aA=="}}},
       {summary("a.txt", "text/plain", 2), summary("b.bin", "application/octet-stream", 6),
        summary("c", "application/octet-stream", 1)}},
      {7, {summary("file", "application/octet-stream", 0)}},
      {{{"b", {{"filename", "b\r\n.txt"}}}, {"a", {{"filename", "a.txt"}}}},
       {summary("a.txt", "application/octet-stream", 0), summary("b.txt", "application/octet-stream", 0)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attachment_summaries(json{{"attachments", c.attachments}}), c.shown) << c.attachments;
  }
}

TEST(MessageIdOfAClient, BracketsAreTakenOffAndWhatCannotBeUsedIsNamed) {
  EXPECT_EQ(bare_message_id("<abc@x.org>"), "abc@x.org");
  EXPECT_EQ(bare_message_id("abc@x.org"), "abc@x.org");
  // Brackets come off as a pair; a single one stays, so that message_id_problem can report it.
  EXPECT_EQ(bare_message_id("<abc@x.org"), "<abc@x.org");
  EXPECT_EQ(bare_message_id("<>"), "");
  const struct {
    std::string id;
    const char* problem;
  } cases[] = {
      {"abc@x.org", ""},
      {"5f0c6c1e-1b2a-4c3d-9e8f-0a1b2c3d4e5f", "message_id has no \"@\" (it takes the form id@domain)"},
      {"a b@x.org", "message_id holds a blank, a line break or a stray angle bracket"},
      {"<abc@x.org", "message_id holds a blank, a line break or a stray angle bracket"},
      {std::string(1000, 'a') + "@x.org", "message_id is too long for a header line"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_id_problem(c.id), c.problem) << c.id;
    // The two functions must agree: an id is usable exactly when no problem is reported. A change
    // to the rules of one has to reach the other.
    EXPECT_EQ(usable_message_id(c.id), std::string(c.problem).empty()) << c.id;
  }
}

TEST(CollectRecipients, UnsafeRecipientIsAnyLineBreakOrNulInToCcOrBcc) {
  // The row with a NUL gives its length, 9, because the literal would otherwise stop after the
  // address and the row would test nothing unsafe.
  const struct {
    json draft;
    bool unsafe;
  } cases[] = {
      {{{"to", "a@x.org, b@x.org"}, {"cc", json::array({"c@x.org"})}, {"bcc", "d@x.org"}}, false},
      {{{"to", "a@x.org\r\nRCPT TO:<evil@x.org>"}}, true},
      {{{"cc", json::array({"c@x.org", "e@x.org\n"})}}, true},
      {{{"bcc", "d@x.org\r"}}, true},
      {{{"to", std::string("a@x.org\0b", 9)}}, true},
      // What the queue never reads does not count.
      {{{"to", "a@x.org"}, {"subject", "two\r\nlines"}, {"cc", 5}}, false},
      {json::object(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_unsafe_recipient(c.draft), c.unsafe) << c.draft.dump();
}

TEST(CollectRecipients, NotAnObjectThrows) {
  // A draft that is no object is a caller's error and comes out as the JSON library's own
  // type_error, here with id 306. FAIL catches the case where nothing is thrown.
  try {
    collect_recipients(json("a@x.org"));
    FAIL() << "no exception";
  } catch (const json::type_error& e) {
    EXPECT_EQ(e.id, 306);
    EXPECT_THAT(e.what(), testing::HasSubstr("cannot use value() with string"));
  }
}

// ---- Round trip through the MIME core ------------------------------------------

json parsed(const std::string& mime) {
  // Goes through the C interface, which hands back its own buffer. The digest is copied into a
  // json value first, and the buffer is then released with orvane_free_buffer and the same length.
  uint8_t* out = nullptr;
  size_t len = 0;
  int32_t rc = orvane_mime_parse(reinterpret_cast<const uint8_t*>(mime.data()), mime.size(), 0, &out, &len);
  // ASSERT_EQ works only in functions that return void, so the failure is recorded here and the
  // next line leaves with a null value before the buffer is read.
  EXPECT_EQ(rc, ORVANE_OK);
  if (rc != ORVANE_OK) return json();
  json digest = json::parse(std::string(reinterpret_cast<char*>(out), len));
  orvane_free_buffer(out, len);
  return digest;
}

// Returns the decoded content of one attachment, with index counted from 0. The bytes are copied
// into the string before the buffer is released.
std::string attachment_bytes(const std::string& mime, size_t index) {
  uint8_t* out = nullptr;
  size_t len = 0;
  int32_t rc = orvane_mime_attachment_content(reinterpret_cast<const uint8_t*>(mime.data()), mime.size(),
                                              index, &out, &len);
  EXPECT_EQ(rc, ORVANE_OK);
  std::string bytes(reinterpret_cast<char*>(out), len);
  orvane_free_buffer(out, len);
  return bytes;
}

struct RoundTrip {
  const char* name;
  Account account;
  json draft;
  // Null when the expected value is simply the name and address put together; the test then builds
  // it.
  const char* from;  // the From value as read back
};

std::vector<RoundTrip> round_trips() {
  std::string long_subject;
  for (int i = 0; i < 300; ++i) long_subject += "word" + std::to_string(i) + " 中文 ";
  std::vector<std::string> many;
  for (int i = 0; i < 120; ++i) many.push_back("Person " + std::to_string(i) + " <p" + std::to_string(i) + "@x.org>");
  std::string binary;
  // 7 and 256 share no factor, so i * 7 runs through all 256 byte values, NUL, CR and LF among
  // them, within the first 256 steps.
  for (int i = 0; i < 1000; ++i) binary += char(i * 7);
  std::string binary_b64 = base64_encode(binary);
  // Breaks the client's base64 into lines of 60, unlike the 76 the message uses. Each step is 62
  // because the two inserted characters have moved the rest along.
  for (size_t at = 60; at < binary_b64.size(); at += 62) binary_b64.insert(at, "\r\n");

  return {
      {"plain", sender(), {{"to", "a@x.org"}, {"subject", "Hello"}, {"body_text", "Line 1\r\n\r\n  Line 2"}},
       "Me <me@example.com>"},
      {"html only", sender("张三"),
       {{"to", "a@x.org"}, {"cc", "c@x.org"}, {"subject", "你好，世界"}, {"body_html", "<p>Hi</p>"}},
       "张三 <me@example.com>"},
      {"alternative", sender("Doe, John"),
       {{"to", json::array({"a@x.org", "b@x.org"})}, {"subject", "Re: a \"quoted\" \\ subject"},
        {"body_text", "plain ü"}, {"body_html", "<b>html ü</b>"}},
       "\"Doe, John\" <me@example.com>"},
      {"attachments", sender(""),
       {{"to", "a@x.org"},
        {"subject", "files"},
        {"body_text", "see attached"},
        {"body_html", "<p>see attached</p>"},
        {"attachments",
         json::array({{{"filename", "résumé \"final\" \\ v2.pdf"}, {"mime_type", "application/pdf"},
                       {"content_base64", binary_b64}},
                      {{"filename", "报告.txt"}, {"mime_type", "text/plain"},
                       {"content_base64", base64_encode("plain attachment\r\n")}}})}},
       "me@example.com"},
      {"html and attachment", sender(),
       {{"to", "a@x.org"}, {"subject", ""}, {"body_html", "<p>x</p>"},
        {"attachments", json::array({{{"filename", "a.bin"}, {"content_base64", base64_encode("abc")}}})}},
       "Me <me@example.com>"},
      {"long headers", sender(std::string(600, 'N') + " " + std::string(600, 'M')),
       {{"to", many}, {"subject", long_subject}, {"body_text", "x"}},
       nullptr},
      {"line breaks in client text", sender(),
       {{"to", "a@x.org\r\n"}, {"subject", "one\r\ntwo"}, {"body_text", "x"}},
       "Me <me@example.com>"},
  };
}

TEST(BuildMime, RoundTripThroughTheMimeCore) {
  for (const RoundTrip& rt : round_trips()) {
    SCOPED_TRACE(rt.name);
    std::string mime = build_mime(rt.account, rt.draft, nullptr);
    json digest = parsed(mime);
    // Compared with the draft's text unchanged, so even the line break in "one\r\ntwo" has to
    // survive the trip, although it may not appear as a break in the header.
    EXPECT_EQ(digest["subject"], js_value<std::string>(rt.draft, "subject", ""));
    std::string from = rt.from ? rt.from : rt.account.display_name + " <" + rt.account.email + ">";
    EXPECT_EQ(digest["from"], from);
    json to = rt.draft.value("to", json());
    std::string to_text;
    // Mirrors how the message writes the field: an array is joined with ", ", and a string loses
    // the blanks and line breaks at its ends.
    if (to.is_array()) {
      for (const json& a : to) to_text += (to_text.empty() ? "" : ", ") + a.get<std::string>();
    } else {
      to_text = trim(to.get<std::string>());
    }
    EXPECT_EQ(digest["to"], to_text);
    EXPECT_EQ(digest["cc"], js_value<std::string>(rt.draft, "cc", ""));

    std::string text = js_value<std::string>(rt.draft, "body_text", "");
    // Without a text in the draft nothing is claimed about the digest's body_text.
    if (!text.empty()) {
      EXPECT_EQ(digest["body_text"], text);
    }
    EXPECT_EQ(digest["body_html"], js_value<std::string>(rt.draft, "body_html", ""));

    json attachments = js_value<json>(rt.draft, "attachments", json::array());
    // Has to stop the test on a mismatch, since the loop below uses the same index on both lists.
    ASSERT_EQ(digest["attachments"].size(), attachments.size());
    for (size_t i = 0; i < attachments.size(); ++i) {
      const json& sent = attachments[i];
      const json& got = digest["attachments"][i];
      EXPECT_EQ(got["filename"], sent["filename"]);
      EXPECT_EQ(got["mime_type"], js_value<std::string>(sent, "mime_type", "application/octet-stream"));
      std::string b64 = sent["content_base64"];
      std::string clean;
      for (char c : b64) {
        if (c != '\r' && c != '\n') clean += c;
      }
      // The draft holds base64 and the parser returns bytes, so the bytes are encoded again and
      // compared with the client's text after its line breaks are removed.
      EXPECT_EQ(base64_encode(attachment_bytes(mime, i)), clean);
    }
  }
}

}  // namespace
}  // namespace orvane
