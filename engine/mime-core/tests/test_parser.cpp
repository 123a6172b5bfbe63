/*
 * Checks the parser that turns a raw message into a flat list of parts and header fields. Parts
 * refer to their children by index and to their bodies by offsets into the input, so the helpers
 * rebuild a tree or a body from those numbers. The tests cover tree structure under both line
 * endings, field offsets, the content fields of a part, and the limits on nesting, part count and
 * input size. Going over the nesting or part limit drops children and sets a flag, while oversized
 * input gives no message at all.
 */
#include "mime/parser.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/mman.h>

#include <functional>

namespace orvane_mime {
namespace {

// Expects text with bare LF line ends; a CRLF already in it would come out as CR CR LF.
std::string crlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The tree as text: "type/subtype[child,child]", "-" for a part without a
// Content-Type, "!" after a multipart whose children were dropped.
std::string shape(const MimeMessage& m, std::size_t i = 0) {
  const MimePart& p = m.parts[i];
  // The type is printed in the letter case the message used, since the parser does not fold it.
  std::string s = p.type.empty() ? "-" : std::string(p.type) + "/" + std::string(p.subtype);
  if (p.children_dropped) s += "!";
  if (!p.children.empty()) {
    s += "[";
    // Children are indexes into m.parts, so the recursion passes the same message along with
    // another index.
    for (std::size_t k = 0; k < p.children.size(); ++k) s += (k ? "," : "") + shape(m, p.children[k]);
    s += "]";
  }
  return s;
}

std::string body(const MimeMessage& m, std::size_t i) {
  const MimePart& p = m.parts[i];
  // These are the bytes as they stand in the message, with no transfer decoding applied.
  return std::string(m.raw.substr(p.body_start, p.body_end - p.body_start));
}

struct TreeCase {
  const char* name;
  std::string raw;
  std::string shape;
  std::vector<std::pair<std::size_t, std::string>> bodies;  // part index, body with LF line ends
};

// Parts are numbered in document order with a parent before its children: in the prefix-boundary
// case 0 is the mixed part, 1 the alternative, 2 and 3 its texts, and 4 the PDF. The line break
// before a delimiter is not part of the body, so "one" has none, while a part that runs to the end
// of input keeps its last one. A delimiter is recognised even where a field could stand, which is
// why --a:b does not become a field.
TEST(MimeParse, PartTreesInBothLineEndings) {
  const TreeCase cases[] = {
      {"single part", "From: a@b\nSubject: hi\n\nHello\nthere\n", "-", {{0, "Hello\nthere\n"}}},
      {"mbox From line",
       "From someone@example.com Mon Jan  1 00:00:00 2024\nSubject: x\nContent-Type: text/plain\n\nbody",
       "text/plain",
       {{0, "body"}}},
      {"no header block at all", "just text\n", "-", {{0, "just text\n"}}},
      {"a line that is no field starts the body", "Subject: x\nHello there\nsecond\n", "-",
       {{0, "Hello there\nsecond\n"}}},
      {"an 8-bit field name does not end the fields", "X-Gr\xC3\xBC\xC3\x9F" "e: x\nContent-Type: text/html\n\nb",
       "text/html", {{0, "b"}}},
      {"multipart with preamble and epilogue",
       "Content-Type: multipart/mixed; boundary=\"b1\"\n\npreamble\n--b1\nContent-Type: text/plain\n\none\n"
       "--b1\nContent-Type: text/html\n\n<p>two</p>\n--b1--\nepilogue\n",
       "multipart/mixed[text/plain,text/html]",
       {{1, "one"}, {2, "<p>two</p>"}}},
      {"empty bodies and a delimiter right after the fields",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\n\n--b\n"
       "Content-Type: text/html\n--b--\n",
       "multipart/mixed[text/plain,text/html]",
       {{1, ""}, {2, ""}}},
      {"inner boundary a prefix of the outer, closed by the outer delimiter",
       "Content-Type: multipart/mixed; boundary=abcdef\n\n--abcdef\n"
       "Content-Type: multipart/alternative; boundary=abc\n\n--abc\nContent-Type: text/plain\n\nplain\n"
       "--abc\nContent-Type: text/html\n\nhtml\n--abcdef\nContent-Type: application/pdf\n\nPDF\n--abcdef--\n",
       "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf]",
       {{2, "plain"}, {3, "html"}, {4, "PDF"}}},
      {"missing close delimiter runs to the end",
       "Content-Type: multipart/mixed; boundary=x\n\n--x\nContent-Type: text/plain\n\nruns to the end\n",
       "multipart/mixed[text/plain]",
       {{1, "runs to the end\n"}}},
      {"nested close, then the outer part goes on",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: multipart/related; boundary=i\n\n"
       "--i\nContent-Type: text/html\n\nh\n--i--\ninner epilogue\n--o\nContent-Type: image/png\n\nP\n--o--\n",
       "multipart/mixed[multipart/related[text/html],image/png]",
       {{1, "--i\nContent-Type: text/html\n\nh\n--i--\ninner epilogue"}, {2, "h"}, {3, "P"}}},
      {"trailing blanks after a delimiter; other text after it is content",
       "Content-Type: multipart/mixed; boundary=x\n\n--x  \nContent-Type: text/plain\n\na\n--x y\nb\n--x-- \t\n",
       "multipart/mixed[text/plain]",
       {{1, "a\n--x y\nb"}}},
      {"a boundary that looks like a header field",
       "Content-Type: multipart/mixed; boundary=\"a:b\"\n\n--a:b\nContent-Type: text/plain\n--a:b\n\nx\n--a:b--\n",
       "multipart/mixed[text/plain,-]",
       {{1, ""}, {2, "x"}}},
      {"a nested message is one leaf",
       "Content-Type: multipart/mixed; boundary=o\n\n--o\nContent-Type: message/rfc822\n\n"
       "Content-Type: multipart/mixed; boundary=in\n\n--in\nContent-Type: text/plain\n\ninner\n--in--\n--o--\n",
       "multipart/mixed[message/rfc822]",
       {{1, "Content-Type: multipart/mixed; boundary=in\n\n--in\nContent-Type: text/plain\n\ninner\n--in--"}}},
      {"a multipart without a boundary is a leaf",
       "Content-Type: multipart/mixed\n\n--x\nContent-Type: text/plain\n\na\n", "multipart/mixed",
       {{0, "--x\nContent-Type: text/plain\n\na\n"}}},
      {"a boundary that never occurs gives no children",
       "Content-Type: multipart/alternative; boundary=zz\n\n<div>hi</div>\n", "multipart/alternative",
       {{0, "<div>hi</div>\n"}}},
  };
  for (const TreeCase& c : cases) {
    // Each message is written once with LF and run in both forms; the expected bodies are
    // converted in the same way, as the parser leaves line ends alone.
    for (bool use_crlf : {false, true}) {
      std::string raw = use_crlf ? crlf(c.raw) : c.raw;
      auto m = mime_parse(raw);
      ASSERT_TRUE(m) << c.name;
      EXPECT_EQ(shape(*m), c.shape) << c.name << (use_crlf ? " (CRLF)" : " (LF)");
      for (const auto& [index, expected] : c.bodies) {
        // Must stop the test here, since body() indexes the part list without a check.
        ASSERT_LT(index, m->parts.size()) << c.name;
        EXPECT_EQ(body(*m, index), use_crlf ? crlf(expected) : expected)
            << c.name << " part " << index << (use_crlf ? " (CRLF)" : " (LF)");
      }
    }
  }
}

TEST(MimeParse, HeaderFieldsKeepNamesOffsetsAndRawValues) {
  // One input mixes LF and CRLF line ends, a folded value, a blank before the colon and a field
  // without a value.
  const std::string raw = "Subject : folded\n\tline\nX-Empty:\nTo: a\r\n\nbody";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  // The name drops the blank before the colon, the value runs from just after the colon up to the
  // final line break, and the whole field includes that break. Folds inside a value stay as they
  // are; unfolding happens later, in Headers.
  struct Want {
    std::string name, value, whole;
  } want[] = {
      {"Subject", " folded\n\tline", "Subject : folded\n\tline\n"},
      {"X-Empty", "", "X-Empty:\n"},
      {"To", " a", "To: a\r\n"},
  };
  ASSERT_EQ(m->fields.size(), 3u);
  // A part owns a half-open range of the shared field list, here 0 up to but not including 3.
  EXPECT_EQ(m->parts[0].fields_begin, 0u);
  EXPECT_EQ(m->parts[0].fields_end, 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const HeaderField& f = m->fields[i];
    EXPECT_EQ(f.name, want[i].name);
    EXPECT_EQ(raw.substr(f.value_start, f.value_end - f.value_start), want[i].value);
    EXPECT_EQ(raw.substr(f.start, f.end - f.start), want[i].whole);
  }
  EXPECT_EQ(body(*m, 0), "body");
}

// With a repeated Content-Type the first one counts. The disposition is trimmed, but the content
// id keeps the blank after its colon, and type names keep their letter case, so code that compares
// them has to ignore case. An encoding name the parser does not know counts as identity.
TEST(MimeParse, ContentFields) {
  struct Case {
    std::string header;
    std::string type, subtype, boundary, charset, disposition, content_id;
    TransferEncoding encoding;
  } cases[] = {
      {"Content-Type: text/plain; charset=UTF-8", "text", "plain", "", "UTF-8", "", "", TransferEncoding::identity},
      {"CONTENT-TYPE: Text/HTML ; Charset = \"iso-8859-1\"", "Text", "HTML", "", "iso-8859-1", "", "",
       TransferEncoding::identity},
      {"Content-Type: multipart/mixed;\n boundary=\"--=_a\\\"b\"", "multipart", "mixed", "--=_a\"b", "", "", "",
       TransferEncoding::identity},
      {"Content-Type: text (c) / plain (c2); charset=us-ascii (comment)", "text", "plain", "", "us-ascii", "",
       "", TransferEncoding::identity},
      {"Content-Type: multipart/mixed; name=\"a;boundary=no\"; boundary=yes", "multipart", "mixed", "yes", "",
       "", "", TransferEncoding::identity},
      {"Content-Type: multipart/mixed; xboundary=1; boundary=2", "multipart", "mixed", "2", "", "", "",
       TransferEncoding::identity},
      {"Content-Type: multipart/mixed; boundary*=us-ascii''=_b1", "multipart", "mixed", "=_b1", "", "", "",
       TransferEncoding::identity},
      {"Content-Type: multipart/mixed; boundary*0=\"a-\"; boundary*1=b", "multipart", "mixed", "a-b", "", "", "",
       TransferEncoding::identity},
      {"Content-Type: text", "text", "", "", "", "", "", TransferEncoding::identity},
      {"Content-Type: ; charset=x", "", "", "", "", "", "", TransferEncoding::identity},
      {"Content-Type: text/plain\nContent-Type: text/html", "text", "plain", "", "", "", "",
       TransferEncoding::identity},
      {"Content-Disposition: Attachment; filename=a.pdf\nContent-ID: <x@y>\n"
       "Content-Transfer-Encoding: BASE64",
       "", "", "", "", "Attachment", " <x@y>", TransferEncoding::base64},
      {"Content-Transfer-Encoding: Quoted-Printable", "", "", "", "", "", "", TransferEncoding::quoted_printable},
      {"Content-Transfer-Encoding: x-uuencode", "", "", "", "", "", "", TransferEncoding::identity},
  };
  for (const Case& c : cases) {
    // The line feed after the header ends its last field, and the second one forms the blank line
    // before the body.
    std::string raw = c.header + "\n\nbody";
    auto m = mime_parse(raw);
    ASSERT_TRUE(m);
    const MimePart& p = m->parts[0];
    EXPECT_EQ(p.type, c.type) << c.header;
    EXPECT_EQ(p.subtype, c.subtype) << c.header;
    EXPECT_EQ(p.boundary, c.boundary) << c.header;
    EXPECT_EQ(p.charset, c.charset) << c.header;
    EXPECT_EQ(p.disposition, c.disposition) << c.header;
    EXPECT_EQ(p.content_id, c.content_id) << c.header;
    EXPECT_EQ(p.encoding, c.encoding) << c.header;
  }
}

// Runs fn on a thread with a small stack, as the engine's callers might.
void on_small_stack(const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // With 512 KiB, a parser that used much stack for each nesting level would overflow here, though
  // it might pass on a larger main-thread stack.
  pthread_attr_setstacksize(&attr, 512 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which only a lambda without captures converts
  // to, so fn travels through the void pointer instead.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&fn)), 0);
  // Waiting here keeps fn and whatever it refers to alive until the thread is done with them.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Builds depth multiparts, each opened inside the one before, around a single text leaf. No
// delimiter is ever closed, so every level runs to the end of the input and the leaf keeps its
// final line feed.
std::string nested(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) {
    s += "Content-Type: multipart/mixed; boundary=b" + std::to_string(i) + "\n\n--b" + std::to_string(i) + "\n";
  }
  return s + "Content-Type: text/plain\n\nleaf\n";
}

TEST(MimeParse, NestingLimit) {
  on_small_stack([] {
    std::string fits = nested(kMaxNesting);
    auto deep = mime_parse(fits);
    ASSERT_TRUE(deep);
    // The list holds one part for each multipart level plus the text leaf.
    ASSERT_EQ(deep->parts.size(), kMaxNesting + 1);
    EXPECT_EQ(deep->parts.back().type, "text");
    EXPECT_EQ(body(*deep, kMaxNesting), "leaf\n");

    std::string raw = nested(kMaxNesting + 1);
    auto too_deep = mime_parse(raw);
    ASSERT_TRUE(too_deep);
    // The count is the same as before, but the last entry is now the innermost multipart: its leaf
    // would lie one level too deep and is left out.
    ASSERT_EQ(too_deep->parts.size(), kMaxNesting + 1);
    EXPECT_TRUE(too_deep->parts.back().children_dropped);
    EXPECT_TRUE(too_deep->parts.back().children.empty());
  });
}

TEST(MimeParse, PartLimit) {
  std::string raw = "Content-Type: multipart/mixed; boundary=b\n\n";
  // Together with the root this makes 10001 parts, one more than the limit allows.
  for (int i = 0; i < 10000; ++i) raw += "--b\nContent-Type: text/plain\n\np" + std::to_string(i) + "\n";
  raw += "--b--\n";
  auto m = mime_parse(raw);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts.size(), kMaxParts);
  EXPECT_EQ(m->parts[0].children.size(), kMaxParts - 1);
  // The root is part 0, so part n holds the text p(n-1). Part 9999 therefore holds p9998, and
  // p9999 is the one left out.
  EXPECT_EQ(body(*m, kMaxParts - 1), "p9998");  // the part past the limit is dropped, not merged
  EXPECT_TRUE(m->parts[0].children_dropped);
}

TEST(MimeParse, RefusesInputOfFourGiB) {
  // Reserves the address range without making any of it readable, so no 4 GiB of memory is needed
  // and the parser must refuse by length alone: reading a single byte would crash the test.
  void* p = mmap(nullptr, kMaxInput, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The limit itself is already too long; the largest accepted input is shorter than kMaxInput.
  EXPECT_FALSE(mime_parse(std::string_view(static_cast<const char*>(p), kMaxInput)));
  munmap(p, kMaxInput);
}

// Empty input is a success, not a refusal, so code that got a message can rely on parts[0] here
// too.
TEST(MimeParse, EmptyInputIsAnEmptyRootPart) {
  auto m = mime_parse("");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->parts.size(), 1u);
  EXPECT_TRUE(m->fields.empty());
  EXPECT_EQ(body(*m, 0), "");
}

}  // namespace
}  // namespace orvane_mime
