#include "transport/http_url.h"

#include <curl/curl.h>

#include "store/base/text.h"

namespace orvane {

namespace {

// One parsed URL of libcurl's.
class CurlUrl {
 public:
  CurlUrl() : handle_(curl_url()) {}
  ~CurlUrl() { curl_url_cleanup(handle_); }
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;

  // Reads url as a transfer reads the URL it is given (a scheme guessed
  // when none is written, any scheme taken); false when it reads none. The
  // library takes a C string: a NUL would end the URL early, so a text
  // holding one is none.
  bool read(const std::string& url) {
    if (!handle_ || url.find('\0') != std::string::npos) return false;
    return curl_url_set(handle_, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) ==
           CURLUE_OK;
  }
  bool has(CURLUPart part) const {
    char* value = nullptr;
    const bool found = curl_url_get(handle_, part, &value, 0) == CURLUE_OK;
    curl_free(value);
    return found;
  }
  std::string get(CURLUPart part) const {
    char* value = nullptr;
    std::string out;
    if (curl_url_get(handle_, part, &value, 0) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
  }
  bool has_credentials() const {
    return has(CURLUPART_USER) || has(CURLUPART_PASSWORD) || has(CURLUPART_OPTIONS);
  }
  void drop_credentials() {
    for (CURLUPart part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS})
      curl_url_set(handle_, part, nullptr, 0);
  }

 private:
  CURLU* handle_;
};

}  // namespace

HttpUrlProblem http_url_problem(const std::string& url) {
  CurlUrl parsed;
  if (!parsed.read(url)) return HttpUrlProblem::not_http;
  if (parsed.has_credentials()) return HttpUrlProblem::userinfo;
  // The scheme as written, not guessed, and a host after "//": the rest of
  // the engine (a DAV server's origin, the plain-http check) reads it so.
  const std::string scheme = parsed.get(CURLUPART_SCHEME);
  const std::string written = scheme + "://";
  if ((scheme != "http" && scheme != "https") || !ascii_lower(url).starts_with(written) ||
      url.size() == written.size() || url[written.size()] == '/' || parsed.get(CURLUPART_HOST).empty())
    return HttpUrlProblem::not_http;
  return HttpUrlProblem::none;
}

std::string url_without_credentials(const std::string& url) {
  CurlUrl parsed;
  if (!parsed.read(url)) return url.find('@') == std::string::npos ? url : "";
  if (!parsed.has_credentials()) return url;
  parsed.drop_credentials();
  return parsed.get(CURLUPART_URL);
}

}  // namespace orvane
