/*
 * Parses whole messages, built from strings or read from the corpus, walks their part trees and
 * compares the body text, the HTML and the attachment list with what is expected. The table tests
 * take the same path: mime_parse, walk_root, then expect_bytes_match, which fetches the listed
 * attachments again by index, so listing and fetching have to number them alike. Two of the tests
 * for the parser's limits run on a thread with a small stack, where recursion that goes too deep
 * would crash instead of passing unnoticed.
 */
#include "mime/body_walk.h"

#include "mime/headers.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace orvane_mime {
namespace {

// The attachment fields that the tables compare. size counts decoded bytes, so the base64 body
// "iVBORw==" stands as 4. The defaulted equality lets one EXPECT_EQ compare whole vectors.
struct Att {
  std::string filename, mime_type, content_id;
  std::uint64_t size;
  bool operator==(const Att&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Att;
// without it a failed comparison would print the object's raw bytes.
void PrintTo(const Att& a, std::ostream* os) {
  *os << "{" << a.filename << ", " << a.mime_type << ", " << a.content_id << ", " << a.size << "}";
}

// Keeps the order of the list, so the tables also fix the order in which attachments are numbered.
std::vector<Att> atts_of(const BodyOut& out) {
  std::vector<Att> v;
  for (const AttachmentMeta& a : out.attachments) v.push_back({a.filename, a.mime_type, a.content_id, a.size});
  return v;
}

// Every attachment's bytes come back at its index, with its size; the index
// after the last gives nothing.
void expect_bytes_match(const MimeMessage& m, const BodyOut& out, const std::string& what) {
  for (std::size_t i = 0; i < out.attachments.size(); ++i) {
    std::optional<std::string> bytes = walk_attachment(m, i);
    // A failed ASSERT returns from this helper only, not from the calling test, so the table goes
    // on with its next row. It also guards the dereference below.
    ASSERT_TRUE(bytes) << what << " attachment " << i;
    EXPECT_EQ(bytes->size(), out.attachments[i].size) << what << " attachment " << i;
  }
  // Shows that walk_attachment counts no more attachments than walk_root listed. With an empty
  // list this asks for index 0.
  EXPECT_FALSE(walk_attachment(m, out.attachments.size())) << what;
}

// One message and what walk_root must make of it. raw is written with bare LF line ends; what
// names the row in a failure.
struct WalkCase {
  const char* what;
  std::string raw;
  std::string text, html;
  std::vector<Att> attachments;
};

// Long enough to push a tag past the first 512 bytes: after "<x>" the paragraph tag starts at byte
// 603, or at 403 with the filler cut to 400. kCases reads this during static initialisation, which
// follows the order of definition, so it must stay above that table.
const std::string kFiller(600, 'x');

// Sizes leave out the line break before a delimiter, which belongs to the delimiter. The nested
// message thus counts 15 + 25 + 1 + 10 = 51 bytes: two header lines, the blank line and "inner
// body" without its newline. "SGV*sbG8" gives the 5 bytes of "Hello", since the "*" is skipped.
const WalkCase kCases[] = {
    {"the outer text part wins over a nested one",
     "Content-Type: multipart/mixed; boundary=o\n\n"
     "--o\nContent-Type: multipart/alternative; boundary=i\n\n"
     "--i\nContent-Type: text/plain\n\ninner plain\n--i\nContent-Type: text/html\n\n<p>inner</p>\n--i--\n"
     "--o\nContent-Type: text/plain\n\n  outer plain \n\n--o--\n",
     "outer plain", "<p>inner</p>", {}},
    {"the first non-empty text part is the body; later ones are dropped",
     "Content-Type: multipart/alternative; boundary=a\n\n"
     "--a\nContent-Type: text/plain\n\n \n--a\nContent-Type: text/plain\n\nfirst\n"
     "--a\nContent-Type: text/plain\n\nsecond\n--a\nContent-Type: text/html\n\n<b>h</b>\n--a--\n",
     "first", "<b>h</b>", {}},
    {"leaf parts come before nested ones",
     "Content-Type: multipart/mixed; boundary=o\n\n"
     "--o\nContent-Type: multipart/related; boundary=r\n\n"
     "--r\nContent-Type: text/html\n\n<img src=cid:i>\n"
     "--r\nContent-Type: image/png\nContent-ID: <<i@x>>\nContent-Transfer-Encoding: base64\n\niVBORw==\n--r--\n"
     "--o\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Transfer-Encoding: base64\n\nJVBERi0x\n--o--\n",
     "", "<img src=cid:i>", {{"r.pdf", "application/pdf", "", 6}, {"attachment", "image/png", "i@x", 4}}},
    {"a boundary that never occurs, HTML after white space",
     "Content-Type: multipart/alternative; boundary=zz\n\n \t<DIV>hi</DIV>\n", "", "<DIV>hi</DIV>", {}},
    {"a boundary that never occurs, a plain word",
     "Content-Type: multipart/alternative; boundary=zz\n\nhello <div>\n", "hello <div>", "", {}},
    {"a paragraph tag within the first 512 bytes",
     "Content-Type: multipart/mixed; boundary=zz\n\n<x>" + kFiller.substr(0, 400) + "<p>a</p>", "",
     "<x>" + kFiller.substr(0, 400) + "<p>a</p>", {}},
    {"a paragraph tag only after byte 512",
     "Content-Type: multipart/mixed; boundary=zz\n\n<x>" + kFiller + "<p>a</p>", "<x>" + kFiller + "<p>a</p>", "",
     {}},
    {"a multipart without a boundary gives nothing",
     "Content-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\nhidden\n--x--\n", "", "", {}},
    {"text parts that are attachments",
     "Content-Type: multipart/mixed; boundary=b\n\n"
     "--b\nContent-Type: text/plain\nContent-Disposition: ATTACHMENT\n\none\n"
     "--b\nContent-Type: text/plain\nContent-Disposition: inline; filename=\"two.txt\"\n\ntwo\n"
     "--b\nContent-Type: text/html; name=three.html\n\n<p>3</p>\n"
     "--b\nContent-Type: text/plain\nContent-Disposition: attachmentish\n\nfour\n"
     "--b\nContent-Type: image/gif\nContent-Disposition: attachment; filename=\"\"\n\nGIF\n"
     "--b\nContent-Disposition: attachment;\n filename=no-type\n\nsix\n--b--\n",
     "", "",
     {{"attachment", "text/plain", "", 3},
      {"two.txt", "text/plain", "", 3},
      {"three.html", "text/html", "", 8},
      {"attachment", "text/plain", "", 4},
      {"", "image/gif", "", 3},
      {"no-type", "text/plain", "", 3}}},
    {"lines taken for header fields become the text",
     "Content-Type: multipart/alternative; boundary=b\n\n"
     "--b\nNote: meeting at five\nBring: snacks\n--b\nContent-Type: text/html\n\n<p>x</p>\n--b--\n",
     "Note: meeting at five\nBring: snacks", "<p>x</p>", {}},
    {"an empty part's MIME fields are no text",
     "Content-Type: multipart/mixed; boundary=m\nMIME-Version: 1.0\n\n"
     "--m\nContent-Type: multipart/alternative; boundary=a\n\n"
     "--a\nContent-Type: text/plain; charset=UTF-8\nContent-Transfer-Encoding: base64\nMIME-Version: 1.0\n\n"
     "--a\nContent-Type: text/html; charset=UTF-8\nContent-Transfer-Encoding: base64\n\nPGI+aGk8L2I+\n--a--\n"
     "--m\nContent-Type: image/png\nContent-ID: <empty@x>\nContent-Disposition: inline\n\n"
     "--m\nContent-Type: application/pdf; name=\"r.pdf\"\nContent-Disposition: attachment; filename=\"r.pdf\"\n"
     "Content-Transfer-Encoding: base64\n\nJVBERg==\n--m--\n",
     "", "<b>hi</b>", {{"r.pdf", "application/pdf", "", 4}}},
    {"a later empty part gives the text when the first has only MIME fields",
     "Content-Type: multipart/mixed; boundary=m\n\n"
     "--m\nContent-Type: text/plain\n\n--m\nContent-Type: text/plain\nDear: Ann\n--m--\n",
     "Dear: Ann", "", {}},
    {"a nested message is one attachment",
     "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: text/plain\n\nsee below\n"
     "--o\nContent-Type: message/rfc822\n\nSubject: inner\nContent-Type: text/plain\n\ninner body\n--o--\n",
     "see below", "", {{"attachment", "message/rfc822", "", 51}}},
    {"a single part that is no body part", "Content-Type: IMAGE/PNG\nContent-Transfer-Encoding: base64\n\nSGV*sbG8\n", "",
     "", {{"attachment", "image/png", "", 5}}},
    {"an empty single text part", "Content-Type: text/plain\n\n\n", "", "", {}},
    {"an empty single part that is no body part", "Content-Type: image/png\n\n", "", "", {}},
    {"a single part without a Content-Type", "Subject: x\n\n  hello\n", "hello", "", {}},
    {"a body's byte-order mark stays", "Content-Type: text/plain; charset=utf-8\n\n\xEF\xBB\xBFhello \n",
     "\xEF\xBB\xBFhello", "", {}},
    {"body charset and transfer encoding",
     "Content-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: quoted-printable\n\ncaf=E9=\n au lait\n",
     "caf\xC3\xA9 au lait", "", {}},
};

TEST(BodyWalk, Cases) {
  for (const WalkCase& c : kCases) {
    auto m = mime_parse(c.raw);
    // Here in the test body a failed ASSERT ends the whole test, so the rows after it do not run.
    ASSERT_TRUE(m) << c.what;
    BodyOut out = walk_root(*m);
    EXPECT_EQ(out.text, c.text) << c.what;
    EXPECT_EQ(out.html, c.html) << c.what;
    EXPECT_EQ(atts_of(out), c.attachments) << c.what;
    expect_bytes_match(*m, out, c.what);
  }
}

TEST(BodyWalk, AttachmentBytes) {
  // The base64 body spans two lines, "AAEC" for 00 01 02 and "/w==" for FF; the line break between
  // them must be skipped and not end the data.
  const std::string raw =
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n/w==\n"
      "--b\nContent-Type: text/plain; name=a.txt\nContent-Transfer-Encoding: quoted-printable\n\nx=3Dy=\n\n"
      "--b--\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // give an empty string.
  EXPECT_EQ(walk_attachment(*m, 0), std::string("\x00\x01\x02\xFF", 4));
  // "=3D" gives "=", and the last "=" with its line break is a soft break that vanishes. The
  // second newline belongs to the delimiter.
  EXPECT_EQ(walk_attachment(*m, 1), "x=y");
  EXPECT_FALSE(walk_attachment(*m, 2));
}

// The tree as text: "type/subtype[child,child]".
std::string shape(const MimeMessage& m, std::size_t i = 0) {
  // parts is one flat vector with the root at index 0, and children holds indices into it, which
  // the recursion follows. A multipart without children prints like a leaf, with no brackets.
  const MimePart& p = m.parts[i];
  std::string s = std::string(p.type) + "/" + std::string(p.subtype);
  if (!p.children.empty()) {
    s += "[";
    for (std::size_t k = 0; k < p.children.size(); ++k) s += (k ? "," : "") + shape(m, p.children[k]);
    s += "]";
  }
  return s;
}

std::string read_file(const std::string& path) {
  // Binary mode keeps CR and LF as they are in the file. A file that cannot be opened gives an
  // empty string, which callers must check for.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Adds the decoded subject and the shape of the part tree to what WalkCase holds.
struct CorpusCase {
  const char* file;
  std::string subject, shape, text, html;
  std::vector<Att> attachments;
};

// Real-world-shaped messages in tests/data/corpus.
TEST(BodyWalk, Corpus) {
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  // The texts are trimmed at both ends, but the line breaks inside them stay as in the message, so
  // some rows expect CRLF and the mbox row expects LF.
  const CorpusCase cases[] = {
      {"alternative_qp.eml", "Caf\xC3\xA9 on Friday?", "multipart/alternative[text/plain,text/html]",
       "Hi Bob,\r\n\r\nShall we meet at the caf\xC3\xA9 on Friday? I\xE2\x80\x99ll bring the long report.\r\n\r\nAlice",
       "<html><body><p>Hi Bob,</p><p>Shall we meet at the caf\xC3\xA9 on Friday?</p></body></html>", {}},
      {"mixed_attachments.eml", "Q3 numbers", "multipart/mixed[text/plain,application/pdf,image/png,text/csv]",
       "Numbers attached; the logo is for the slides.\r\n\r\n-- \r\nCarol", "",
       {{"Q3 report.pdf", "application/pdf", "", 1800},
        {"logo.png", "image/png", "logo@example.com", 320},
        {"data.csv", "text/csv", "", 36}}},
      {"forwarded_rfc822.eml", "Fwd: Original", "multipart/mixed[text/plain,message/rfc822]",
       "See the message below. \xE2\x80\x94 C.", "", {{"Original.eml", "message/rfc822", "", 377}}},
      {"rfc2231_names.eml", "\xE6\x96\x87\xE4\xBB\xB6",
       "multipart/mixed[text/plain," + docx + ",application/pdf,application/vnd.ms-excel,text/plain]", "Four files.", "",
       {{"\xE5\xB9\xB4\xE5\xBA\xA6\xE6\x8A\xA5\xE5\x91\x8A.docx", docx, "", 2048},
        {"r\xC3\xA9sum\xC3\xA9.pdf", "application/pdf", "", 999},
        {"\xC3\x9C" "bersicht.xlsx", "application/vnd.ms-excel", "", 1000},
        {"a very long name that continues here.txt", "text/plain", "", 9}}},
      {"broken_boundaries.eml", "broken", "multipart/mixed[multipart/alternative[text/plain,text/html],application/zip]",
       "plain part of a broken message", "<div>html part of a broken message</div>",
       {{"files.zip", "application/zip", "", 604}}},
      {"mbox_lf_latin1.eml", "R\xC3\xA9union", "text/plain",
       "Bonjour Judy,\n\nLa r\xC3\xA9union est d\xC3\xA9plac\xC3\xA9" "e \xC3\xA0 jeudi.\n\nIvan", "", {}},
      {"eight_bit_headers.eml", "\xE5\x91\xA8\xE6\x8A\xA5", "multipart/mixed[text/plain,application/octet-stream]",
       "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE9\x99\x84\xE4\xBB\xB6\xE6\x98\xAF\xE6\x8A\xA5\xE5\x91\x8A\xE3\x80\x82", "",
       {{"\xE6\x8A\xA5\xE5\x91\x8A.txt", "application/octet-stream", "", 321}}},
      {"composed_html_attachment.eml", "composed",
       "multipart/mixed[multipart/alternative[text/plain,text/html],text/plain]", "",
       "<p>Hello <b>world</b></p>", {{"notes.txt", "text/plain", "", 15}}},
      {"related_inline_images.eml", "Photos",
       "multipart/alternative[text/plain,multipart/related[text/html,image/jpeg,image/jpeg]]",
       "Two photos from the trip.",
       "<html><body><div>Two photos from the trip.</div><img src=\"cid:p1@kim\"><img src=\"cid:p2@kim\"></body></html>",
       {{"IMG_0001.jpg", "image/jpeg", "p1@kim", 100}, {"IMG_0002.jpg", "image/jpeg", "p2@kim", 201}}},
      {"headers_as_text.eml", "status", "multipart/alternative[text/plain,text/html]",
       "Status: green\r\nChecked-At: 2024-10-03 12:00", "<p>Status: green</p>", {}},
  };
  for (const CorpusCase& c : cases) {
    std::string raw = read_file(std::string(ORVANE_TEST_DATA) + "/corpus/" + c.file);
    ASSERT_FALSE(raw.empty()) << c.file;
    auto m = mime_parse(raw);
    ASSERT_TRUE(m) << c.file;
    EXPECT_EQ(Headers(*m).decoded_or_empty("subject"), c.subject) << c.file;
    // Checked before the walk, so that a failure here points to the parser and a failure only
    // below points to the walk.
    EXPECT_EQ(shape(*m), c.shape) << c.file;
    BodyOut out = walk_root(*m);
    EXPECT_EQ(out.text, c.text) << c.file;
    EXPECT_EQ(out.html, c.html) << c.file;
    EXPECT_EQ(atts_of(out), c.attachments) << c.file;
    expect_bytes_match(*m, out, c.file);
  }
}

// Expects bare LF line ends; a CRLF already in the text would come out as CR CR LF.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Shapes of mail seen in the wild that the parser once misread: a boundary
// given only in RFC 2231 form, and a Content-Type that is not "type/subtype",
// which RFC 2045 section 5.2 says to read as text/plain.
TEST(BodyWalk, RealWorldShapes) {
  // Ends after a header line with no blank line, so a row can append its Content-Type to the same
  // header block.
  const std::string head = "From: Build Bot <bot@example.com>\nTo: ops@example.com\nSubject: nightly\n"
                           "Date: Tue, 04 Mar 2025 02:00:00 +0000\nMIME-Version: 1.0\n";
  // In the RFC 2231 form the value follows a charset and a language, each ended by a single quote,
  // so "us-ascii'en'b1_5f3a" names the boundary "b1_5f3a". Sections are joined by number:
  // "----=_Part_77" and "_1741053600" make one boundary, and its delimiter lines start with two
  // more dashes, six in all.
  const WalkCase cases[] = {
      {"RFC 2231 boundary",
       head + "Content-Type: multipart/mixed; boundary*=us-ascii''=_NextPart_000_0012_01DB\n\n"
              "This is a multi-part message in MIME format.\n\n"
              "--=_NextPart_000_0012_01DB\nContent-Type: text/plain; charset=utf-8\n\nReport attached.\n\n"
              "--=_NextPart_000_0012_01DB\nContent-Type: application/pdf; name=\"nightly.pdf\"\n"
              "Content-Disposition: attachment; filename=\"nightly.pdf\"\nContent-Transfer-Encoding: base64\n\n"
              "JVBERi0xLjQK\n\n--=_NextPart_000_0012_01DB--\n",
       "Report attached.", "", {{"nightly.pdf", "application/pdf", "", 9}}},
      {"quoted RFC 2231 boundary, folded",
       head + "Content-Type: multipart/alternative;\n\tboundary*=\"us-ascii'en'b1_5f3a\"\n\n"
              "--b1_5f3a\nContent-Type: text/plain; charset=us-ascii\n\nAll green.\n"
              "--b1_5f3a\nContent-Type: text/html; charset=us-ascii\n\n<p>All green.</p>\n--b1_5f3a--\n",
       "All green.", "<p>All green.</p>", {}},
      {"RFC 2231 boundary in sections",
       head + "Content-Type: multipart/mixed; boundary*0=\"----=_Part_77\"; boundary*1=\"_1741053600\"\n\n"
              "------=_Part_77_1741053600\nContent-Type: text/plain\n\nTwo parts.\n"
              "------=_Part_77_1741053600\nContent-Type: text/csv; name=runs.csv\n\na,b\n"
              "------=_Part_77_1741053600--\n",
       "Two parts.", "", {{"runs.csv", "text/csv", "", 3}}},
      {"a plain boundary wins over an RFC 2231 one",
       head + "Content-Type: multipart/mixed; boundary*=us-ascii''other; boundary=\"plain\"\n\n"
              "--plain\nContent-Type: text/plain\n\nplain wins\n--plain--\n",
       "plain wins", "", {}},
      {"type without subtype",
       head + "Content-Type: text\nContent-Transfer-Encoding: 7bit\n\nBackup finished at 02:00.\n",
       "Backup finished at 02:00.", "", {}},
      {"type without subtype keeps its charset",
       head + "Content-Type: text; charset=\"iso-8859-1\"\nContent-Transfer-Encoding: quoted-printable\n\n"
              "Sauvegarde termin=E9e.\n",
       "Sauvegarde termin\xC3\xA9" "e.", "", {}},
      {"empty subtype", head + "Content-Type: text/ ; charset=us-ascii\n\nDisk at 91%.\n", "Disk at 91%.", "", {}},
      {"quoted type", head + "Content-Type: \"text/plain\"\n\nQuoted type.\n", "Quoted type.", "", {}},
      {"type without subtype inside a multipart",
       head + "Content-Type: multipart/mixed; boundary=\"x\"\n\n"
              "--x\nContent-Type: text\n\nSee the log.\n"
              "--x\nContent-Type: application/gzip; name=log.gz\nContent-Transfer-Encoding: base64\n\nH4sI\n--x--\n",
       "See the log.", "", {{"log.gz", "application/gzip", "", 3}}},
      {"an invalid type with a file name is an attachment read as text/plain",
       head + "Content-Type: multipart/mixed; boundary=\"x\"\n\n--x\nContent-Type: text/plain\n\nhi\n"
              "--x\nContent-Type: text; name=\"notes\"\n\nnote\n--x--\n",
       "hi", "", {{"notes", "text/plain", "", 4}}},
  };
  for (const WalkCase& c : cases) {
    // Both line-end styles share one set of expectations. That works because the expected texts
    // are single lines and no attachment size here includes a line break; keep new rows to that.
    for (const std::string& raw : {c.raw, crlf(c.raw)}) {
      auto m = mime_parse(raw);
      ASSERT_TRUE(m) << c.what;
      BodyOut out = walk_root(*m);
      EXPECT_EQ(out.text, c.text) << c.what;
      EXPECT_EQ(out.html, c.html) << c.what;
      EXPECT_EQ(atts_of(out), c.attachments) << c.what;
      expect_bytes_match(*m, out, c.what);
    }
  }
}

// Runs fn on a thread with 512 KiB of stack and joins it before returning, so fn may capture the
// caller's locals by reference. A failed ASSERT inside fn ends fn only.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // Captures nothing, so it converts to the plain function pointer that pthread_create takes; fn
  // travels through the void pointer instead, and the cast inside restores its const.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds depth multiparts, each being the first part of the one around it, with a PDF part
// innermost. The boundaries are b0, b1 and so on, one per level, and none of them is ever closed.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  }
  return s + "Content-Type: application/pdf\n\n%PDF\n";
}

TEST(BodyWalk, NestingAtAndPastTheLimit) {
  on_small_stack([] {
    // At exactly kMaxNesting multiparts the PDF inside the last one must still be found.
    std::string fits = nested(kMaxNesting);
    auto m = mime_parse(fits);
    ASSERT_TRUE(m);
    BodyOut out = walk_root(*m);
    ASSERT_EQ(out.attachments.size(), 1u);
    EXPECT_EQ(walk_attachment(*m, 0), "%PDF\n");  // no close delimiter: runs to the end

    // With one level more the parse still succeeds, but the PDF is gone: it is neither listed as
    // an attachment nor turned into body text.
    std::string too_deep = nested(kMaxNesting + 1);
    m = mime_parse(too_deep);
    ASSERT_TRUE(m);
    out = walk_root(*m);
    EXPECT_TRUE(out.attachments.empty());
    EXPECT_EQ(out.text, "");
  });
}

TEST(BodyWalk, PartsPastTheLimit) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n";
  // Together with the root these make 10001 parts.
  for (int i = 0; i < 10000; ++i) raw += "--b\nContent-Type: image/png; name=" + std::to_string(i) + "\n\nP\n";
  raw += "--b--\n";
  on_small_stack([&] {
    auto m = mime_parse(raw);
    ASSERT_TRUE(m);
    BodyOut out = walk_root(*m);
    // The root takes one of the kMaxParts places, which leaves kMaxParts - 1 for images. Names
    // count from 0, so "9998" is the 9999th image; this fits a limit of 10000, and changing
    // kMaxParts means changing that name and perhaps the loop count.
    ASSERT_EQ(out.attachments.size(), kMaxParts - 1);
    EXPECT_EQ(out.attachments.back().filename, "9998");
    EXPECT_EQ(walk_attachment(*m, kMaxParts - 2), "P");
    EXPECT_FALSE(walk_attachment(*m, kMaxParts - 1));
  });
}

TEST(BodyWalk, AMultipartWhoseChildrenFellPastTheLimitGivesNoText) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n";
  // The root, these images and the multipart added below fill kMaxParts exactly, so the inner text
  // part finds no room.
  for (std::size_t i = 0; i < kMaxParts - 2; ++i) raw += "--b\nContent-Type: image/png\n\nP\n";
  raw += "--b\nContent-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain\n\nlost\n--a--\n--b--\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  // Makes sure that the limit was really reached; otherwise the checks below would not be about a
  // dropped child.
  ASSERT_EQ(m->parts.size(), kMaxParts);
  BodyOut out = walk_root(*m);
  // A multipart whose boundary never occurs has its body read as text or HTML, as rows of kCases
  // show. Here the boundary does occur and the children were merely dropped, so the raw body with
  // "lost" in it must not be used that way.
  EXPECT_EQ(out.text, "");
  EXPECT_EQ(out.attachments.size(), kMaxParts - 2);
}

}  // namespace
}  // namespace orvane_mime
