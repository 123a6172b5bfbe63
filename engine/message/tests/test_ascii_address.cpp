/*
 * Runs a table of addresses through ascii_address and checks both outcomes: an address whose
 * domain is written in ASCII labels, or no value and a problem text that says why. Only the domain
 * is converted, so a non-ASCII local part is refused even where the domain would convert. On
 * success the problem text must stay empty.
 */
#include "message/ascii_address.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane {
namespace {

TEST(AsciiAddress, DomainsGoAsALabelsAndWhatHasNoAsciiFormSaysWhy) {
  constexpr char kLocalPart[] =
      "the part before the \"@\" is not ASCII, and this engine cannot ask the server for SMTPUTF8";
  const struct {
    const char* address;
    const char* ascii;  // null: none, with problem
    const char* problem;
  } cases[] = {
      {"ann@example.org", "ann@example.org", ""},
      {"Ann.Lee@Example.ORG", "Ann.Lee@Example.ORG", ""},  // ASCII goes as written
      {"ann@bücher.example", "ann@xn--bcher-kva.example", ""},
      {"ann@BÜCHER.example", "ann@xn--bcher-kva.example", ""},
      {"ann@faß.de", "ann@xn--fa-hia.de", ""},  // not the transitional "fass.de"
      {"li@中文。中国", "li@xn--fiq228c.xn--fiqs8s", ""},  // as typed with a Chinese full stop
      {"a@[127.0.0.1]", "a@[127.0.0.1]", ""},
      {"\"a b\"@bücher.example", "\"a b\"@xn--bcher-kva.example", ""},
      {"用户@example.org", nullptr, kLocalPart},
      {"jürgen@bücher.example", nullptr, kLocalPart},
      {"x@☃.example", nullptr,
       "its domain is no valid international domain name (string contains a disallowed character)"},
      {"x@-中文.example", nullptr,
       "its domain is no valid international domain name (string start/ends with forbidden hyphen)"},
      {"x@bad\xff.example", nullptr, "its domain is no valid international domain name (string encoding error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    std::string problem;
    std::optional<std::string> ascii = ascii_address(c.address, problem);
    EXPECT_EQ(ascii.has_value(), c.ascii != nullptr);
    if (ascii) EXPECT_EQ(*ascii, c.ascii);
    // The texts are compared whole, the reason in brackets included, so a change in its wording
    // fails here even when the address is still refused.
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
}  // namespace orvane
