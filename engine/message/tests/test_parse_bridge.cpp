/*
 * Checks how raw mail becomes a Message through the MIME core, and how a stored message is rebuilt
 * from a new copy of its raw text. The core is reached through a MimeCoreCalls table, so a test
 * can run the real library, the same library through another address, or FakeCore, which wraps it
 * and can fail or hand out a digest of the test's choice. Many tests parse into stored_message,
 * whose fields are all filled beforehand, so that old text left behind by a parse shows up.
 * FakeCore keeps its state in static members, which ParseEmlFake resets before each of its tests
 * and checks after it.
 */
#include "message/parse_bridge.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "store/base/utf8.h"

namespace orvane {
namespace {

// Binary mode keeps CRLF and control bytes as they are in the file. A file that can't be opened
// gives an empty string, not a failure at this point.
std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(ORVANE_TEST_DATA) + "/" + name, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The string starts with a NUL, so it must be handled with its length of 256 and not as a C
// string. The attachment data.bin of the fixture holds the same bytes.
std::string all_bytes() {
  std::string s;
  for (int b = 0; b < 256; ++b) s += static_cast<char>(b);
  return s;
}

// A stored message with identity, flags and text that a parse must keep or
// replace as the case may be.
Message stored_message() {
  Message m;
  m.id = "msg-1";
  m.account_id = "acc-1";
  m.folder_path = "INBOX";
  m.uid = 42;
  m.seen = m.flagged = m.answered = m.deleted = m.draft = true;
  m.landed_at = 1700000000;
  m.origin_agent = "agt-1";
  m.subject = "old subject";
  m.from = m.to = m.cc = m.reply_to = "old@example.org";
  m.date_iso = "Mon, 01 Jan 2024 10:00:00 +0000";
  m.references = m.in_reply_to = m.message_id = "<old@example.org>";
  m.auth_results = "old";
  m.snippet = "old snippet";
  m.body_text = "old body";
  m.body_html = "<p>old body</p>";
  // Two, where the fixture has four and the failing parses none, so the count tells whether the
  // list was replaced.
  m.attachments.resize(2);
  return m;
}

void expect_parsed_fields_empty(const Message& m) {
  for (const std::string* field : {&m.subject, &m.from, &m.to, &m.cc, &m.date_iso, &m.references,
                                   &m.in_reply_to, &m.message_id, &m.reply_to, &m.auth_results,
                                   &m.snippet, &m.body_text, &m.body_html}) {
    EXPECT_EQ(*field, "");
  }
  EXPECT_TRUE(m.attachments.empty());
}

// Leaves out landed_at and origin_agent: parse_eml keeps them, but build_repaired_message does not
// carry them over, so the tests check those on their own.
void expect_identity_kept(const Message& m) {
  EXPECT_EQ(m.id, "msg-1");
  EXPECT_EQ(m.account_id, "acc-1");
  EXPECT_EQ(m.folder_path, "INBOX");
  EXPECT_EQ(m.uid, 42);
  EXPECT_TRUE(m.seen && m.flagged && m.answered && m.deleted && m.draft);
}

TEST(ParseEml, FixtureBecomesMessageWithAttachmentBytes) {
  Message m = stored_message();
  parse_eml(read_fixture("report_with_attachments.eml"), m);

  EXPECT_EQ(m.subject, "季度报告 Q3");
  EXPECT_EQ(m.from, "Alice Example <alice@example.org>");
  EXPECT_EQ(m.to, "bob@example.org");
  EXPECT_EQ(m.cc, "");  // the message has none: the old text must not stay
  EXPECT_EQ(m.date_iso, "Tue, 05 Mar 2024 07:09:02 +0800");
  EXPECT_EQ(m.message_id, "<q3-report@example.org>");
  EXPECT_EQ(m.body_text, "Hi Bob,\r\n\r\nthe files are attached.");
  EXPECT_EQ(m.body_html, "");
  EXPECT_NE(m.snippet, "");
  expect_identity_kept(m);
  EXPECT_EQ(m.landed_at, 1700000000);

  // bytes is a std::string because data.bin begins with a NUL.
  struct Expected {
    const char* filename;
    const char* mime_type;
    std::string bytes;
  };
  const Expected expected[] = {
      {"notes.txt", "text/plain", "Quarterly numbers attached.\n"},
      {"data.bin", "application/octet-stream", all_bytes()},
      {"季度报告.pdf", "application/pdf", "%PDF-1.4\n% not really a pdf\n"},
      {"../../etc/passwd", "text/plain", "root:x:0:0\n"},
  };
  ASSERT_EQ(m.attachments.size(), std::size(expected));
  for (size_t i = 0; i < m.attachments.size(); ++i) {
    const AttachmentMeta& a = m.attachments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(a.filename, expected[i].filename);
    EXPECT_EQ(a.mime_type, expected[i].mime_type);
    EXPECT_TRUE(a.has_content);
    EXPECT_EQ(a.content, expected[i].bytes);
    EXPECT_EQ(a.size, static_cast<int64_t>(expected[i].bytes.size()));
    // The filename is kept as the message gives it, "../../etc/passwd" included, and no local path
    // is made from it.
    EXPECT_EQ(a.local_path, "");
    EXPECT_FALSE(a.oversize);
  }
}

// ---- The core replaced, for the corners it can't be made to produce -------

// Wraps the real core, failing where a test asks and checking that every
// buffer goes back through the release function before the next call.
struct FakeCore {
  // The functions put into the call table are static and carry no object, so their settings and
  // records are static too. They outlive a test, and reset has to run before the next one.
  static inline int parse_rc = ORVANE_OK;
  static inline std::string digest_override;  // handed out instead of the real digest
  static inline std::set<size_t> failing_indices;
  static inline std::set<size_t> empty_indices;  // answered as zero bytes
  // Buffers handed to the bridge and not yet released.
  static inline std::set<const uint8_t*> outstanding;
  // These come from malloc and must go back to free; the library's own buffers must go to
  // orvane_free_buffer. The set tells release which is which.
  static inline std::set<const uint8_t*> own_buffers;  // digest_override copies
  // Once set it stays set until reset, so a single overlap in a long run of calls is still seen in
  // TearDown.
  static inline bool released_late = false;

  // Forgets the recorded buffers without freeing them, so a leak has to be checked before this
  // runs.
  static void reset() {
    parse_rc = ORVANE_OK;
    digest_override.clear();
    failing_indices.clear();
    empty_indices.clear();
    outstanding.clear();
    own_buffers.clear();
    released_late = false;
  }

  // Called first in parse and attachment: the bridge may hold only one core buffer at a time, so a
  // buffer still out at this point was kept too long.
  static void note_call() {
    if (!outstanding.empty()) released_late = true;
  }

  static int32_t parse(const uint8_t* raw, size_t raw_len, int64_t now, uint8_t** out,
                       size_t* out_len) {
    note_call();
    // Returns before out is written and before a buffer is recorded, so a failed parse leaves the
    // bridge nothing to release.
    if (parse_rc != ORVANE_OK) return parse_rc;
    // An empty override means the real digest, so an empty digest can't be imitated this way.
    if (!digest_override.empty()) {
      *out = static_cast<uint8_t*>(std::malloc(digest_override.size()));
      std::memcpy(*out, digest_override.data(), digest_override.size());
      *out_len = digest_override.size();
      own_buffers.insert(*out);
    } else {
      int32_t rc = orvane_mime_parse(raw, raw_len, now, out, out_len);
      if (rc != ORVANE_OK) return rc;
    }
    outstanding.insert(*out);
    return ORVANE_OK;
  }

  static int32_t attachment(const uint8_t* raw, size_t raw_len, size_t index, uint8_t** out,
                            size_t* out_len) {
    note_call();
    // Checked before empty_indices, so an index in both sets fails.
    if (failing_indices.count(index)) return ORVANE_ERR_INTERNAL;
    if (empty_indices.count(index)) {
      *out = nullptr;
      *out_len = 0;
      return ORVANE_OK;
    }
    int32_t rc = orvane_mime_attachment_content(raw, raw_len, index, out, out_len);
    // A null buffer is not recorded: release ignores null, and the entry would look like a leak
    // for the rest of the test.
    if (rc == ORVANE_OK && *out) outstanding.insert(*out);
    return rc;
  }

  static void release(uint8_t* ptr, size_t len) {
    if (!ptr || len == 0) return;
    outstanding.erase(ptr);
    // erase returns how many entries it removed, so a nonzero result means the buffer was one of
    // the malloc copies.
    if (own_buffers.erase(ptr)) {
      std::free(ptr);
    } else {
      orvane_free_buffer(ptr, len);
    }
  }

  static MimeCoreCalls calls() { return {parse, attachment, release}; }
};

// The library's calls reached through other addresses: the bridge then
// takes the digest and each attachment in calls of their own.
int32_t parse_alone(const uint8_t* raw, size_t raw_len, int64_t now, uint8_t** out,
                    size_t* out_len) {
  return orvane_mime_parse(raw, raw_len, now, out, out_len);
}

void expect_same_parse(const Message& one, const Message& apart) {
  EXPECT_EQ(one.subject, apart.subject);
  EXPECT_EQ(one.from, apart.from);
  EXPECT_EQ(one.to, apart.to);
  EXPECT_EQ(one.cc, apart.cc);
  EXPECT_EQ(one.reply_to, apart.reply_to);
  EXPECT_EQ(one.date_iso, apart.date_iso);
  EXPECT_EQ(one.references, apart.references);
  EXPECT_EQ(one.in_reply_to, apart.in_reply_to);
  EXPECT_EQ(one.message_id, apart.message_id);
  EXPECT_EQ(one.auth_results, apart.auth_results);
  EXPECT_EQ(one.snippet, apart.snippet);
  EXPECT_EQ(one.body_text, apart.body_text);
  EXPECT_EQ(one.body_html, apart.body_html);
  // Keeps the loop from reading past the shorter list. A failing ASSERT leaves only this helper;
  // the calling test goes on.
  ASSERT_EQ(one.attachments.size(), apart.attachments.size());
  for (size_t i = 0; i < one.attachments.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(one.attachments[i].filename, apart.attachments[i].filename);
    EXPECT_EQ(one.attachments[i].mime_type, apart.attachments[i].mime_type);
    EXPECT_EQ(one.attachments[i].content_id, apart.attachments[i].content_id);
    EXPECT_EQ(one.attachments[i].size, apart.attachments[i].size);
    EXPECT_EQ(one.attachments[i].has_content, apart.attachments[i].has_content);
    EXPECT_EQ(one.attachments[i].content, apart.attachments[i].content);
  }
}

// The one-parse call hands the bodies over as raw bytes and the separate
// call inside its JSON digest: every message must come out the same both
// ways, bodies with NUL, controls, quotes and backslashes included, and
// bodies whose bytes are not UTF-8, which the library turns into
// well-formed text before either hand-over.
TEST(ParseEml, OneParseGivesWhatSeparateCallsGive) {
  struct Case {
    std::string name;
    std::string raw;
    std::string text_part;  // a piece the text body must hold
    std::string html_part;  // a piece the HTML body must hold
  };
  // The literals are split after \x01 and \x1F because a hex escape takes in every hex digit that
  // follows: "\x01c" would be the single byte 1C.
  static const char kControls[] = "a\0b\x01" "c\x1F" "d\t\"q\" back\\slash\x7F";
  static const char kHtmlControls[] = "<p>a\0b\x01" "c\x1F" "d\t\"q\" \\</p>";
  // sizeof counts the closing NUL, hence the - 1. The length has to be given, as the NUL after the
  // first letter would otherwise end the string.
  const std::string nul_and_controls(kControls, sizeof kControls - 1);
  // The encoded bodies decode to the control strings above: =00 and =01 are the NUL and the 01
  // byte in quoted-printable, and the base64 text begins with PHA+ for <p> and YQBi for a, NUL, b.
  // In the row of bad UTF-8 the first stray byte, FF, must come out as U+FFFD, which is EF BF BD.
  std::vector<Case> cases = {
      {"fixture", read_fixture("report_with_attachments.eml"), "the files are attached", ""},
      {"empty", "", "", ""},
      {"every byte", all_bytes(), "", ""},
      {"NUL and controls in the text body",
       "Subject: controls\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
       "a=00b=01c=1Fd\t\"q\" back\\slash=7F\r\n",
       nul_and_controls, ""},
      {"NUL and controls in both bodies",
       "Subject: =?UTF-8?B?5a2j5bqm?=\r\nContent-Type: multipart/alternative; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
       "a=00b=01c=1Fd\t\"q\" back\\slash=7F =E5=AD=A3\r\n"
       "--b\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "PHA+YQBiAWMfZAkicSIgXDwvcD4=\r\n--b--\r\n",
       nul_and_controls + " \xE5\xAD\xA3", std::string(kHtmlControls, sizeof kHtmlControls - 1)},
      {"HTML only, its text derived",
       "Content-Type: text/html\r\n\r\n<p>one &amp; two &#xD800; &#0;</p><p>three</p>\r\n", "one & two",
       "<p>one &amp; two"},
      {"bytes declared UTF-8 that are not",
       "Content-Type: text/plain; charset=utf-8\r\n\r\nbad \xFF\xFE \xC3\x28 \xED\xA0\x80 \xC0\xAF end\r\n",
       "bad \xEF\xBF\xBD", ""},
      {"undeclared bytes that are not UTF-8",
       "Content-Type: text/html\r\n\r\n<p>caf\xE9 \xD6\xD0\xCE\xC4 \x80</p>\r\n", "", "<p>"},
      {"byte-order mark kept", "Subject: bom\r\n\r\n\xEF\xBB\xBFhello\r\n", "\xEF\xBB\xBFhello", ""},
  };
  const std::string corpus = std::string(ORVANE_TEST_DATA) + "/../../../mime-core/tests/data/corpus/";
  for (const char* name :
       {"mixed_attachments.eml", "related_inline_images.eml", "forwarded_rfc822.eml",
        "rfc2231_names.eml", "broken_boundaries.eml", "composed_html_attachment.eml"}) {
    std::ifstream in(corpus + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // A file that was not found reads as empty, and two empty messages would agree with each
    // other, so the row would pass without testing anything.
    ASSERT_FALSE(bytes.str().empty()) << name;
    cases.push_back({name, bytes.str(), "", ""});
  }
  // Another address for parse is enough to turn the bridge away from the one-parse call; the other
  // members keep their defaults.
  MimeCoreCalls separate;
  separate.parse = parse_alone;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message one = stored_message(), apart = stored_message();
    ASSERT_TRUE(parse_eml_core(c.raw, one));
    ASSERT_TRUE(parse_eml_core(c.raw, apart, separate));
    expect_same_parse(one, apart);
    // An empty piece is found at position 0 in any body, so rows without one check only that the
    // two ways agree and that the bodies are well-formed.
    EXPECT_NE(one.body_text.find(c.text_part), std::string::npos);
    EXPECT_NE(one.body_html.find(c.html_part), std::string::npos);
    EXPECT_TRUE(utf8_valid_strict(one.body_text));
    EXPECT_TRUE(utf8_valid_strict(one.body_html));
  }
}

// Puts the buffer rules under test in each test that uses FakeCore, the failing paths included,
// since TearDown also runs after a failed ASSERT. The test bodies need no buffer checks of their
// own.
class ParseEmlFake : public testing::Test {
 protected:
  void SetUp() override { FakeCore::reset(); }
  void TearDown() override {
    EXPECT_TRUE(FakeCore::outstanding.empty()) << "a core buffer was never released";
    EXPECT_FALSE(FakeCore::released_late) << "a core call came before the last buffer's release";
  }
};

// The real check is in TearDown. The fixture makes the core hand out a digest and four
// attachments, each of which must be back before the next call.
TEST_F(ParseEmlFake, EveryCoreBufferIsReleasedBeforeTheNextCall) {
  Message m;
  parse_eml(read_fixture("report_with_attachments.eml"), m, FakeCore::calls());
  EXPECT_EQ(m.attachments.size(), 4u);
}

// The two entry points differ on failure: parse_eml_core returns false and leaves the message as
// it was, while parse_eml empties the parsed fields, so that old text can't pass for the result of
// the new parse. Identity, flags, landed_at and origin_agent stay in both.
TEST_F(ParseEmlFake, FailedOrUnreadableDigestEmptiesParsedFieldsOnly) {
  struct Case {
    const char* name;
    int rc;
    std::string digest;
    std::string log;
  };
  const Case cases[] = {
      {"internal failure", ORVANE_ERR_INTERNAL, "",
       "orvane: MIME core call failed (rc=3); refusing to fall back to the legacy parser "
       "mid-stream\n"},
      {"null argument", ORVANE_ERR_NULL_ARG, "",
       "orvane: MIME core call failed (rc=1); refusing to fall back to the legacy parser "
       "mid-stream\n"},
      {"not JSON", ORVANE_OK, "{\"subject\":", "orvane: MIME core returned unparseable JSON\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are set in each round, as the state outlives a round: the JSON row needs parse_rc back
    // at ORVANE_OK for its digest to be handed out at all.
    FakeCore::parse_rc = c.rc;
    FakeCore::digest_override = c.digest;
    const std::string raw = read_fixture("report_with_attachments.eml");

    Message untouched = stored_message();
    // GoogleTest allows one stderr capture at a time, so each must be fetched before the next
    // begins. The whole text is compared, so a second log line would fail too.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(parse_eml_core(raw, untouched, FakeCore::calls()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
    EXPECT_EQ(untouched.subject, "old subject");
    EXPECT_EQ(untouched.attachments.size(), 2u);

    Message m = stored_message();
    testing::internal::CaptureStderr();
    parse_eml(raw, m, FakeCore::calls());
    // Ends the capture and drops the text, which was checked above for the same failure.
    testing::internal::GetCapturedStderr();
    expect_parsed_fields_empty(m);
    expect_identity_kept(m);
    EXPECT_EQ(m.landed_at, 1700000000);
    EXPECT_EQ(m.origin_agent, "agt-1");
  }
}

// Unlike text that is not JSON, valid JSON of the wrong shape counts as a successful parse: the
// call returns true and the old fields are cleared. A member of the wrong type, such as the number
// 5 for the subject, reads as empty.
TEST_F(ParseEmlFake, DigestThatIsNoObjectGivesAnEmptyMessage) {
  for (const char* digest : {"[]", "\"text\"", "{\"attachments\":7,\"subject\":5}"}) {
    SCOPED_TRACE(digest);
    FakeCore::digest_override = digest;
    Message m = stored_message();
    EXPECT_TRUE(parse_eml_core("raw", m, FakeCore::calls()));
    expect_parsed_fields_empty(m);
  }
}

// Index 1 is data.bin. Its name and its size of 256 come from the digest and stay, so size may
// differ from the length of content; has_content tells a failed fetch from an empty attachment.
TEST_F(ParseEmlFake, FailedAttachmentCallKeepsItsMetadataOnly) {
  FakeCore::failing_indices = {1};
  Message m;
  parse_eml(read_fixture("report_with_attachments.eml"), m, FakeCore::calls());

  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_TRUE(m.attachments[0].has_content);
  EXPECT_EQ(m.attachments[0].content, "Quarterly numbers attached.\n");
  const AttachmentMeta& failed = m.attachments[1];
  EXPECT_FALSE(failed.has_content);
  EXPECT_EQ(failed.content, "");
  EXPECT_EQ(failed.filename, "data.bin");
  EXPECT_EQ(failed.size, 256);
  // The calls after the failure still fetch their attachments.
  EXPECT_TRUE(m.attachments[2].has_content);
  EXPECT_EQ(m.attachments[3].content, "root:x:0:0\n");
}

// The counterpart of a failed call: ORVANE_OK with a null pointer and length 0 means that the
// attachment is there and has no bytes, so has_content must be true.
TEST_F(ParseEmlFake, ZeroByteAttachmentHasContent) {
  FakeCore::empty_indices = {0};
  Message m;
  parse_eml(read_fixture("report_with_attachments.eml"), m, FakeCore::calls());
  ASSERT_EQ(m.attachments.size(), 4u);
  EXPECT_TRUE(m.attachments[0].has_content);
  EXPECT_EQ(m.attachments[0].content, "");
}

TEST_F(ParseEmlFake, AttachmentMembersAreReadByType) {
  // The second element has a number for its name and a string for its size, and the third is no
  // object at all. They must still take their places in the list, as attachments are fetched by
  // index and a dropped element would shift those after it.
  FakeCore::digest_override =
      R"({"attachments":[{"filename":"a.txt","mime_type":"text/plain","content_id":"cid1",)"
      R"("size_bytes":12,"local_path":"/etc/x","oversize":true},)"
      R"({"filename":3,"size_bytes":"12"},5],"subject":"s"})";
  // The raw text passed below has no attachments to fetch, so each fetch is made to fail and only
  // the metadata is looked at.
  FakeCore::failing_indices = {0, 1, 2};
  Message m;
  EXPECT_TRUE(parse_eml_core("raw", m, FakeCore::calls()));
  EXPECT_EQ(m.subject, "s");
  ASSERT_EQ(m.attachments.size(), 3u);  // every element counts
  const AttachmentMeta& a = m.attachments[0];
  EXPECT_EQ(a.filename, "a.txt");
  EXPECT_EQ(a.mime_type, "text/plain");
  EXPECT_EQ(a.content_id, "cid1");
  EXPECT_EQ(a.size, 12);
  EXPECT_EQ(a.local_path, "");  // never taken from the digest
  EXPECT_FALSE(a.oversize);
  EXPECT_EQ(m.attachments[1].filename, "");
  // The string "12" is not converted to a number; a size of the wrong type gives 0.
  EXPECT_EQ(m.attachments[1].size, 0);
  EXPECT_EQ(m.attachments[2].filename, "");
}

// ---- Repairing a stored message --------------------------------------------

const char kNoBody[] = "Subject: re-fetched\r\nFrom: a@example.org\r\n\r\n";
const char kWithBody[] =
    "Subject: re-fetched\r\nFrom: a@example.org\r\nDate: Tue, 05 Mar 2024 07:09:02 +0800\r\n"
    "\r\nnew body\r\n";

// A body in either form is worth keeping: the second round leaves the old message only its HTML,
// and the repair must still be refused. The result must then be left as the caller passed it,
// which the subject "before" and the empty id show.
TEST(BuildRepairedMessage, RefusesToTradeABodyForNone) {
  for (bool html_only : {false, true}) {
    Message old = stored_message();
    if (html_only) old.body_text.clear();
    Message out;
    out.subject = "before";
    EXPECT_FALSE(build_repaired_message(old, kNoBody, out));
    EXPECT_EQ(out.subject, "before");
    EXPECT_EQ(out.id, "");
  }
}

// With no old body there is nothing to lose, so the second row accepts a parse without a body.
// Where the repair is accepted, even fields that the new text lacks are not filled from the old
// row: message_id, body_html and the two old attachments are gone from the result.
TEST(BuildRepairedMessage, KeepsIdentityAndFlagsTakesTheRestFromTheParse) {
  struct Case {
    const char* name;
    bool old_has_body;
    const char* raw;
    const char* body_text;
  };
  const Case cases[] = {
      {"new body", true, kWithBody, "new body"},
      {"no body before or after", false, kNoBody, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Message old = stored_message();
    if (!c.old_has_body) old.body_text = old.body_html = "";
    Message out;
    ASSERT_TRUE(build_repaired_message(old, c.raw, out));
    expect_identity_kept(out);
    EXPECT_EQ(out.subject, "re-fetched");
    EXPECT_EQ(out.from, "a@example.org");
    EXPECT_EQ(out.body_text, c.body_text);
    EXPECT_EQ(out.body_html, "");
    EXPECT_EQ(out.message_id, "");  // from the re-parse, not the old row
    EXPECT_EQ(out.landed_at, 0);
    EXPECT_EQ(out.origin_agent, "");
    EXPECT_FALSE(out.has_attachments);
    EXPECT_TRUE(out.attachments.empty());
  }
}

}  // namespace
}  // namespace orvane
