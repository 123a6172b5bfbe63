/*
 * Checks how one named parameter is read out of a structured header value. Each row passes a value
 * and a lowercase name to param_value and compares the result, which is UTF-8 text or nothing at
 * all. The rows cover quoting, encoded words, charset-tagged values with percent codes, and values
 * split into numbered sections.
 */
#include "mime/params.h"

#include <gtest/gtest.h>

namespace orvane_mime {
namespace {

// Keeps a missing parameter apart from one that is present but empty, whose expected value is "".
const char* const kNone = nullptr;

// Sections are joined by number, not by position, and the charset named in section 0 holds for
// later ones: iso-8859-1''%E9 followed by %E9 gives C3 A9 twice. A repeated section number keeps
// its first value, whereas a repeated plain parameter keeps its last. In x%+Ay the code after the
// percent sign is read as a signed hex number, 0A, hence the line feed.
TEST(ParamValue, Cases) {
  struct Case {
    const char* value;
    const char* name;
    const char* want;  // kNone: no such parameter
  } cases[] = {
      {"attachment; filename=\"a.pdf\"", "filename", "a.pdf"},
      {"attachment; filename=a.pdf", "filename", "a.pdf"},
      {"attachment; FileName = \"z.txt\" ", "filename", "z.txt"},
      {"attachment; filename=\"\"", "filename", ""},
      {"attachment", "filename", kNone},
      {"filename=first-segment.txt", "filename", kNone},
      {"x; filenamex=1; filename*x=2; filename*-1=3; filename*=", "filename", ""},
      {"x; name=a; name=b", "name", "b"},
      // quotes: a ";" inside them does not split, an escaped quote does not end them
      {"x; a=\"1;2\"; filename=\"f;g.txt\"", "filename", "f;g.txt"},
      {"x; filename=\"a\\\"b;c\"", "filename", "a\"b;c"},
      {"x; filename=\"ends\\\"", "filename", "ends\\"},
      // encoded words and undeclared 8-bit bytes in plain values
      {"x; filename=\"=?UTF-8?B?5L2g5aW9?=.txt\"", "filename", "\xE4\xBD\xA0\xE5\xA5\xBD.txt"},
      {"x; filename=caf\xE9.txt", "filename", "caf\xC3\xA9.txt"},
      // RFC 2231 extended values
      {"x; filename*=iso-8859-1''caf%E9", "filename", "caf\xC3\xA9"},
      {"x; filename*=utf-8'en'%E4%BD%A0", "filename", "\xE4\xBD\xA0"},
      {"x; filename*=\"quoted\"", "filename", "\"quoted\""},
      {"x; filename*=\"utf-8''%E4%BD%A0.txt\"", "filename", "\xE4\xBD\xA0.txt"},
      {"x; filename*=\"it's\"", "filename", "\"it's\""},
      {"x; filename=plain.txt; filename*=utf-8''ext.txt", "filename", "ext.txt"},
      // percent signs that encode nothing stay
      {"x; filename*=utf-8''100%", "filename", "100%"},
      {"x; filename*=utf-8''a%4", "filename", "a%4"},
      {"x; filename*=utf-8''a%zz1", "filename", "a%zz1"},
      {"x; filename*=utf-8''x%+Ay", "filename", "x\ny"},
      // sections
      {"x; filename*0*=utf-8''%E4%BD%A0; filename*1*=%E5%A5%BD", "filename", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"x; filename*1*=%E5%A5%BD; filename*0*=utf-8''%E4%BD%A0", "filename", "\xE4\xBD\xA0\xE5\xA5\xBD"},
      {"x; name*0=a; name*1=b; name*1=c", "name", "abc"},
      {"x; name*0*=utf-8''a%20; name*1=\"b c\"", "name", "a b c"},
      {"x; name*0*=a%41", "name", "aA"},
      {"x; name*0*=iso-8859-1''%E9; name*1*=%E9", "name", "\xC3\xA9\xC3\xA9"},
      {"x; name*+1=b; name*0=a", "name", "ab"},
      {"x; name*99999999999999999999=a", "name", kNone},
      {"x; filename=p; filename*=utf-8''e; filename*0=s", "filename", "s"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = param_value(c.value, c.name);
    if (c.want == kNone) {
      EXPECT_FALSE(got) << c.value;
    } else {
      // This has to stop the test, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.want) << c.value;
    }
  }
}

}  // namespace
}  // namespace orvane_mime
