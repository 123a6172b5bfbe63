#include "store/href.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(HrefNormalForm, OneSpellingForEveryWayServersWriteAName) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"/cal/a.ics", "/cal/a.ics"},
      // "@" raw or escaped: written as servers list it.
      {"/c/ct-1@orvane.local.vcf", "/c/ct-1%40orvane.local.vcf"},
      {"/c/ct-1%40orvane.local.vcf", "/c/ct-1%40orvane.local.vcf"},
      // Escaped letters, digits and - . _ ~ are the characters themselves.
      {"/c/%41%62%2d%2E%5f%7e%30.ics", "/c/Ab-._~0.ics"},
      // Other escapes stay, their hex digits in upper case.
      {"/c/a%2fb%3a%20c.ics", "/c/a%2Fb%3A%20c.ics"},
      {"/My%20Cal/", "/My%20Cal/"},
      // Not an escape: kept as it is.
      {"/c/100%.ics", "/c/100%.ics"},
      {"/c/%4", "/c/%4"},
      {"/c/%zz.ics", "/c/%zz.ics"},
      // Of a full URL only the path changes: the authority keeps its "@".
      {"https://u@host.example:8443/c/a%40b.ics", "https://u@host.example:8443/c/a%40b.ics"},
      {"https://host.example/c/a@b.ics", "https://host.example/c/a%40b.ics"},
      {"https://host.example", "https://host.example"},
      // Bytes beyond ASCII are left to the server's own spelling.
      {"/c/\xc3\xa9.ics", "/c/\xc3\xa9.ics"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(href_normal_form(c.in), c.out) << c.in;
    EXPECT_EQ(href_normal_form(c.out), c.out) << "twice: " << c.out;
  }
}

}  // namespace
}  // namespace orvane
