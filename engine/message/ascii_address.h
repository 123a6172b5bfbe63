#pragma once
// Addresses as they go out: an SMTP envelope or a header of a message sent
// without SMTPUTF8 carries ASCII only, so the domain of an address goes as
// its A-labels (IDNA2008, libidn2: "bücher.example" is
// "xn--bcher-kva.example"). A local part beyond ASCII has no such form: the
// mail library's MAIL command takes no SMTPUTF8 parameter, so such an
// address cannot be sent at all.

#include <optional>
#include <string>

namespace orvane {

// address (local@domain) with its domain in A-labels; an ASCII domain, or
// a domain literal, as it is. None, with why in problem, when it cannot go
// out: a local part beyond ASCII, or a domain that is no valid
// internationalized domain name. Callers name the address with it.
std::optional<std::string> ascii_address(const std::string& address, std::string& problem);

// domain in A-labels; an ASCII domain as it is. None, with why in problem,
// when it is no valid internationalized domain name.
std::optional<std::string> ascii_domain(const std::string& domain, std::string& problem);

}  // namespace orvane
