#include "dav/dav_xml.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// One listing of two address books in the three shapes servers send: an
// upper-case prefix, a lower-case prefix, and a default namespace without
// any prefix.
const char* const kUpperPrefix =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:multistatus xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">\n"
    " <D:response>\n"
    "  <D:href>/dav/books/user/a/</D:href>\n"
    "  <D:propstat><D:prop>\n"
    "   <D:displayname>Work &amp; Friends</D:displayname>\n"
    "   <D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>\n"
    "  </D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>\n"
    " </D:response>\n"
    " <D:response>\n"
    "  <D:href>/dav/books/user/b/</D:href>\n"
    "  <D:propstat><D:prop><D:displayname/><D:resourcetype><D:collection/></D:resourcetype></D:prop></D:propstat>\n"
    " </D:response>\n"
    "</D:multistatus>\n";

const char* const kLowerPrefix =
    "<?xml version=\"1.0\"?>\n"
    "<d:multistatus xmlns:d=\"DAV:\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" xmlns:s=\"http://sabredav.org/ns\">"
    "<d:response><d:href>/dav/books/user/a/</d:href><d:propstat><d:prop>"
    "<d:displayname>Work &amp; Friends</d:displayname>"
    "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
    "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
    "<d:response><d:href>/dav/books/user/b/</d:href><d:propstat><d:prop><d:displayname />"
    "<d:resourcetype><d:collection /></d:resourcetype></d:prop></d:propstat></d:response>"
    "</d:multistatus>";

const char* const kNoPrefix =
    "<?xml version='1.0' encoding='utf-8'?>\n"
    "<multistatus xmlns=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
    "<response><href>/dav/books/user/a/</href><propstat><prop>"
    "<displayname>Work &amp; Friends</displayname>"
    "<resourcetype><collection /><CR:addressbook /></resourcetype>"
    "</prop><status>HTTP/1.1 200 OK</status></propstat></response>"
    "<response><href>/dav/books/user/b/</href><propstat><prop><displayname/>"
    "<resourcetype><collection/></resourcetype></prop></propstat></response>"
    "</multistatus>";

TEST(DavXml, ListingReadsAlikeWhateverThePrefix) {
  for (const char* body : {kUpperPrefix, kLowerPrefix, kNoPrefix}) {
    SCOPED_TRACE(body);
    std::vector<std::string> blocks = response_blocks(body);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(elem_text(blocks[0], "href"), "/dav/books/user/a/");
    EXPECT_EQ(elem_text(blocks[0], "displayname"), "Work & Friends");
    EXPECT_TRUE(elem_present(blocks[0], "addressbook"));
    EXPECT_EQ(elem_text(blocks[1], "href"), "/dav/books/user/b/");
    EXPECT_EQ(elem_text(blocks[1], "displayname"), "");  // self-closing
    EXPECT_TRUE(elem_present(blocks[1], "collection"));
    EXPECT_FALSE(elem_present(blocks[1], "addressbook"));
    EXPECT_EQ(blocks[0].front(), '<');
    EXPECT_EQ(blocks[0].back(), '>');
    EXPECT_NE(blocks[0].find("response>"), std::string::npos);
  }
}

TEST(DavXml, ElemTextCases) {
  struct Case {
    std::string text, name, out;
  } cases[] = {
      // namespace declarations as attributes on the opening tag
      {"<href xmlns=\"DAV:\">/p/</href>", "href", "/p/"},
      {"<D:href\txmlns:D=\"DAV:\"\n>/p/</D:href>", "href", "/p/"},
      // similar names are different elements
      {"<C:calendar-color>#f00</C:calendar-color><C:calendar>x</C:calendar>", "calendar", "x"},
      {"<C:calendar-data>BEGIN</C:calendar-data>", "calendar", ""},
      // names compare case-sensitively
      {"<D:HREF>/p/</D:HREF>", "href", ""},
      // entities and character references
      {"<n>&lt;a&gt; &quot;b&quot; &apos;c&apos;</n>", "n", "<a> \"b\" 'c'"},
      {"<n>&#65;&#x41;B</n>", "n", "AAB"},
      {"<n>&#123456;</n>", "n", "&#123456;"},
      {"<n>&#12345;</n>", "n", "\xE3\x80\xB9"},
      {"<n>&AMP;&nbsp;</n>", "n", "&AMP;&nbsp;"},
      // content inside closed elements keeps its line breaks
      {"<n>\n  x\n</n>", "n", "\n  x\n"},
      // an element that is never closed runs to the end, trimmed
      {"<n>\n  x <b>y</b>\n", "n", "x <b>y</b>"},
      // a closing tag with a blank before '>' does not end the element
      {"<n>a</n >b</n>", "n", "a</n >b"},
      {"<n>a</n >b", "n", "a</n >b"},
      // the first closing tag of the name ends it: no nesting
      {"<n><n>x</n></n>", "n", "<n>x"},
      // a self-closing first element ends the scan
      {"<n/><n>later</n>", "n", ""},
      // CDATA stays with its markers
      {"<d><![CDATA[BEGIN:VCARD & more]]></d>", "d", "<![CDATA[BEGIN:VCARD & more]]>"},
      // malformed: a "</" without '>' gives nothing, a '<' without '>' too
      {"<n>abc</n", "n", ""},
      {"<n", "n", ""},
      {"", "n", ""},
      {"<>", "n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(elem_text(c.text, c.name), c.out) << c.text;
}

TEST(DavXml, ElemTextStartsAtTheOffset) {
  std::string t = "<n>a</n><n>b</n>";
  EXPECT_EQ(elem_text(t, "n", 0), "a");
  EXPECT_EQ(elem_text(t, "n", 8), "b");
  EXPECT_EQ(elem_text(t, "n", 100), "");
  EXPECT_FALSE(elem_present(t, "n", 100));
}

TEST(DavXml, ElemPresentCountsEveryKindOfTag) {
  EXPECT_TRUE(elem_present("<D:resourcetype><C:calendar/></D:resourcetype>", "calendar"));
  EXPECT_TRUE(elem_present("<cal:calendar />", "calendar"));
  EXPECT_TRUE(elem_present("x</calendar>", "calendar"));
  EXPECT_FALSE(elem_present("<C:calendar-data/>", "calendar"));
  EXPECT_FALSE(elem_present("calendar", "calendar"));
  EXPECT_FALSE(elem_present("<calendar", "calendar"));
}

TEST(DavXml, HrefOrText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  /principals/u/ \n", "/principals/u/"},
      {"\n<D:href>/principals/u/</D:href>\n", "/principals/u/"},
      {"<d:unauthenticated/>", "<d:unauthenticated/>"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(href_or_text(c.in), c.out) << c.in;
}

TEST(DavXml, ResponseBlocksCases) {
  EXPECT_TRUE(response_blocks("<D:multistatus xmlns:D=\"DAV:\"></D:multistatus>").empty());
  EXPECT_TRUE(response_blocks("").empty());
  // a cut-off last response is dropped, the complete ones kept
  std::vector<std::string> b = response_blocks("<D:response>1</D:response><D:response>2</D:resp");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], "<D:response>1</D:response>");
  EXPECT_EQ(response_blocks("<response>1</response><response>2</").size(), 1u);
  // responsedescription is another element
  b = response_blocks("<d:responsedescription>x</d:responsedescription><d:response>y</d:response>");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], "<d:response>y</d:response>");
  // a self-closing response opens a block up to the next closing one
  b = response_blocks("<response/><x/></response>");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0], "<response/><x/></response>");
}

// A deleted member is a response whose own status says 404; a property
// that is missing (a propstat with 404) says nothing of the member,
// wherever its propstat stands.
TEST(DavXml, ResponseStatusIsTheDirectChild) {
  struct Case {
    const char* block;
    const char* status;
  } cases[] = {
      {"<d:response><d:href>/a</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>",
       "HTTP/1.1 404 Not Found"},
      {"<d:response><d:href>/a</d:href><d:propstat><d:prop><c:calendar-data/></d:prop>"
       "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat><d:propstat><d:prop><d:getetag>\"1\"</d:getetag>"
       "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>",
       ""},
      {"<response><href>/a</href><propstat><status>HTTP/1.1 404 Not Found</status></propstat>"
       "<status>HTTP/1.1 200 OK</status></response>",
       "HTTP/1.1 200 OK"},
      {"<response><propstat/><status>HTTP/1.1 404 Gone</status></response>", "HTTP/1.1 404 Gone"},
      {"<response><href>/a</href></response>", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(response_status(c.block), c.status) << c.block;
}

TEST(DavXml, XmlUnescapeCases) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a &amp;amp; b", "a &amp; b"},  // one level only
      {"&#;", ""},                      // no digits: the reference goes
      {"&#xFF;", "\xC3\xBF"},
      {"&#X1f600;", "\xF0\x9F\x98\x80"},  // hexadecimal, beyond five characters
      {"&#x1234567;", "&#x1234567;"},       // seven hex digits: not a reference
      {"&#xZ1;", ""},                       // not hexadecimal: the reference goes
      {"&#x;", ""},
      {"a&#0;b&#x0;c&#x00000;d", "abcd"},   // never a NUL
      {"&# 65;", "A"},  // leading blank accepted
      {"&#0065;", "A"},
      {"&#65", "&#65"},  // no ';'
      {"&#-1;", "\xEF\xBF\xBD"},
      {"&#55296;", "\xEF\xBF\xBD"},  // a surrogate names no character
      {"&#233;", "\xC3\xA9"},
      {"&#65x;", "A"},  // conversion stops at the first non-digit
      {"&", "&"},
      {"&&amp;", "&&"},
      {"\xE4\xB8\xAD&lt;", "\xE4\xB8\xAD<"},
  };
  for (const Case& c : cases) EXPECT_EQ(xml_unescape(c.in), c.out) << c.in;
}

// Malformed or hostile bodies end in bounded time with some answer: every
// prefix of a real body, and runs of bare brackets.
TEST(DavXml, TruncatedAndJunkInputsAreHandled) {
  std::string body = kUpperPrefix;
  for (size_t n = 0; n <= body.size(); ++n) {
    std::string cut = body.substr(0, n);
    for (const std::string& blk : response_blocks(cut)) {
      (void)elem_text(blk, "href");
      (void)elem_text(blk, "displayname");
    }
    (void)elem_text(cut, "href");
    (void)elem_present(cut, "response");
    (void)href_or_text(cut);
    (void)xml_unescape(cut);
  }
  std::string junk(10000, '<');
  junk += std::string(10000, '>') + "</</</&#&#&#";
  EXPECT_TRUE(response_blocks(junk).empty());
  EXPECT_EQ(elem_text(junk, "x"), "");
}

TEST(DavXml, AMultistatusCutShortIsToldFromOneThatIsNone) {
  const std::string whole = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response>"
                            "<D:href>/a</D:href></D:response></D:multistatus>\r\n";
  struct Case {
    std::string body;
    bool complete;
    bool cut_short;
  } cases[] = {
      {whole, true, false},
      {whole.substr(0, whole.size() - 20), false, true},
      {whole.substr(0, whole.find("<D:response>")), false, true},
      {"<multistatus xmlns=\"DAV:\"></multistatus  >", true, false},
      // An answer without members, as a calendar-query with nothing in
      // its window is answered.
      {"<?xml version='1.0' encoding='utf-8'?>\n<multistatus xmlns=\"DAV:\" />", true, false},
      {"<ns0:multistatus xmlns:ns0=\"DAV:\"/>", true, false},
      {"hello", false, false},  // no multistatus at all
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multistatus_complete(c.body), c.complete) << c.body;
    EXPECT_EQ(multistatus_cut_short(c.body), c.cut_short) << c.body;
  }
}

}  // namespace
}  // namespace orvane
