#pragma once
// What a URL the engine keeps for an HTTP exchange (an account's DAV base
// URL, its OAuth token endpoint) holds, as libcurl reads it: the library
// that later sends it decides where it goes and which user and password it
// sends, so no reading of the text of our own can be fooled by a spelling
// it reads otherwise ("http:/u:p@host", "http:///u:p@host").

#include <string>

namespace orvane {

enum class HttpUrlProblem {
  none,
  not_http,  // no URL libcurl sends, or one of another scheme than http or https, or no "//" host
  userinfo,  // libcurl reads a user name, password or login options from it
};

// Why url cannot be stored as an HTTP endpoint. A usable one is written
// "http://" or "https://" (any letter case) and a host, holds no control
// byte or space, and names no user or password. Userinfo is told before
// the scheme, as the graver fault.
HttpUrlProblem http_url_problem(const std::string& url);

// url without what libcurl would read as its user name, password or login
// options, written again by libcurl; url itself when it reads none. A text
// libcurl cannot read as a URL at all is no URL anything sends to: it comes
// back empty when it holds an "@" (a password may hide behind it), else as
// it is.
std::string url_without_credentials(const std::string& url);

}  // namespace orvane
