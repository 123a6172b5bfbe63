#pragma once
// An HTTP proxy on loopback in front of a DAV server of the harness, for
// the faults a real server won't show on demand:
// - cut: the answer's body cut at a fraction of its length and sent with a
//   Content-Length that says so, as from a server or middlebox that lost
//   the rest on the way (nothing at the HTTP level tells it apart);
// - drop: the connection closed without an answer;
// - unavailable: a 503 in place of the server's answer;
// - page: a 200 web page (a maintenance notice) in place of the answer;
// - hold: the request reaches the server, which carries it out, and its
//   answer is kept back for a while or until release(), as on a link that
//   stalls: a client that gave up meanwhile never learns the outcome;
// - forbidden: a 403 in place of the server's answer, as from a calendar
//   shared read-only;
// - unauthorized: a 401 asking for Basic credentials in place of the
//   server's answer, as when the password was changed elsewhere;
// - no_etags: the answer without its ETag header and with every getetag
//   element emptied, as from a server that gives no entity tags;
// - weak_etags: the answer's entity tags (header and getetag elements)
//   made weak ("W/..."), as from a server that gives only weak ones; the
//   server behind still compares If-Match strongly, as it must.
// The last two change answers beside any other fault that hits them.
// Apart from the rules, list_only() narrows what a PROPFIND lists to a
// test's own collections, on a server whose one principal every test shares.
// Rules pick requests by method, path and a text their body holds (and, for
// a cut or a hold, the answer's status). A rule hits a matching request with a given chance, drawn from
// a generator of fixed seed, so that a run of faults repeats exactly. Each
// request reaches the server on a connection of its own; the proxy keeps
// the method, path and Authorization header of every request it saw.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "peers/loopback_listener.h"

namespace orvane::peers {

class DavFaultProxy {
 public:
  enum class Fault { cut, drop, unavailable, page, hold, forbidden, unauthorized, no_etags, weak_etags };
  struct Rule {
    Fault fault = Fault::cut;
    std::string method;       // "" for any
    std::string path_prefix;  // "" for any
    std::string body_has;     // a text the request's body holds; "" for any
    int status = 0;           // a cut hits only answers of this status; 0 for any
    double fraction = 0.5;    // a cut keeps this share of the body
    int hold_ms = -1;         // a hold keeps the answer this long; -1 until release()
    int skip = 0;             // matching requests let through before the first hit
    int times = -1;           // hits at most; -1 for no limit
    double chance = 1.0;      // each matching request is hit with this chance
  };

  explicit DavFaultProxy(int target_port, unsigned seed = 1) : target_(target_port), random_(seed) {}
  // Answers still held go on, so that their threads end.
  ~DavFaultProxy() { release(); }
  DavFaultProxy(const DavFaultProxy&) = delete;
  DavFaultProxy& operator=(const DavFaultProxy&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

  void add(const Rule& rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.push_back({rule, 0, 0});
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    rules_.clear();
  }
  // Lets every answer held now go on.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    releases_ += 1;
    release_.notify_all();
  }
  // From now on the answer to a PROPFIND lists, besides the resource
  // asked about, only members under one of paths (and those a path lies
  // under, such as the homes above it): a client discovering its
  // collections finds the test's own, not every collection other tests
  // made on the shared server, and syncs them alone.
  void list_only(std::vector<std::string> paths) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_only_ = std::move(paths);
  }
  // Answers held at this moment.
  int held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }
  // Faults made so far.
  int hits() {
    std::lock_guard<std::mutex> lock(mutex_);
    return hits_;
  }
  // "METHOD path" of every request, in the order they came.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The Authorization header of every request, in the same order ("" for
  // one that carried none).
  std::vector<std::string> authorizations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return authorizations_;
  }

 private:
  struct Active {
    Rule rule;
    int seen = 0;  // matching requests so far
    int hit = 0;
  };

  struct Message {
    std::string head;  // start line and header lines, without the blank line
    std::string body;
  };

  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The value of a header in head (name in lower case), or "".
  static std::string header(const std::string& head, const std::string& name) {
    std::string l = lower(head);
    size_t at = l.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = at + 3 + name.size();
    size_t end = head.find("\r\n", start);
    std::string v = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t first = v.find_first_not_of(" \t");
    return first == std::string::npos ? "" : v.substr(first);
  }

  // head without the headers named (lower case), then the given lines,
  // ended by the blank line.
  static std::string rewrite(const std::string& head, const std::vector<std::string>& drop,
                             const std::string& add) {
    std::string out;
    size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
      size_t end = head.find("\r\n", pos);
      std::string line = head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      bool keep = true;
      if (!first) {
        std::string name = lower(line.substr(0, line.find(':')));
        for (const std::string& d : drop) keep &= name != d;
      }
      if (keep) out += line + "\r\n";
      first = false;
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    return out + add + "\r\n\r\n";
  }

  // Reads from fd into buffer until it holds n bytes or the peer closed.
  static bool fill(int fd, std::string& buffer, size_t n) {
    char buf[65536];
    while (buffer.size() < n) {
      ssize_t got = recv(fd, buf, sizeof buf, 0);
      if (got <= 0) return false;
      buffer.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // One HTTP message from fd (a request when request is set, else an
  // answer), framed by Content-Length or chunked coding, else by the close.
  // A client that waits for leave to send its body gets it at once; an
  // interim answer of the server is passed over.
  static bool read_message(int fd, bool request, Message& m) {
    std::string in;
    for (;;) {
      size_t head_end;
      char buf[65536];
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return false;
        in.append(buf, static_cast<size_t>(got));
      }
      m.head = in.substr(0, head_end);
      in.erase(0, head_end + 4);
      int status = request ? 0 : std::atoi(m.head.c_str() + m.head.find(' ') + 1);
      if (status < 100 || status >= 200) break;
    }
    if (request && lower(header(m.head, "expect")).find("100-continue") != std::string::npos) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      send_all(fd, kContinue, sizeof kContinue - 1);
    }
    std::string rest = std::move(in);
    int status = request ? 0 : std::atoi(m.head.c_str() + m.head.find(' ') + 1);
    if (status == 204 || status == 304) return true;
    if (lower(header(m.head, "transfer-encoding")).find("chunked") != std::string::npos) {
      size_t pos = 0;
      for (;;) {
        size_t line_end;
        while ((line_end = rest.find("\r\n", pos)) == std::string::npos) {
          if (!fill(fd, rest, rest.size() + 1)) return false;
        }
        size_t size = std::strtoul(rest.c_str() + pos, nullptr, 16);
        pos = line_end + 2;
        if (size == 0) return true;  // trailers, if any, are not passed on
        if (!fill(fd, rest, pos + size + 2)) return false;
        m.body += rest.substr(pos, size);
        pos += size + 2;
      }
    }
    std::string length = header(m.head, "content-length");
    if (!length.empty()) {
      size_t n = std::strtoul(length.c_str(), nullptr, 10);
      if (!fill(fd, rest, n)) return false;
      m.body = rest.substr(0, n);
      return true;
    }
    if (request) return true;
    while (fill(fd, rest, rest.size() + 1)) {
    }
    m.body = rest;
    return true;
  }

  // Whether href is path, lies under one of paths, or one of them lies
  // under it.
  static bool listed(const std::string& href, const std::string& path, const std::vector<std::string>& paths) {
    if (href == path) return true;
    for (const std::string& p : paths) {
      if (href.compare(0, p.size(), p) == 0 || p.compare(0, href.size(), href) == 0) return true;
    }
    return false;
  }

  // A multistatus body without the response elements whose href is not
  // listed (see list_only).
  static std::string listing_narrowed(const std::string& body, const std::string& path,
                                      const std::vector<std::string>& paths) {
    std::string out;
    size_t pos = 0;
    for (;;) {
      // An opening tag "<response" or "<prefix:response", with or without
      // attributes.
      size_t open = std::string::npos;
      std::string name;
      for (size_t at = body.find('<', pos); at != std::string::npos; at = body.find('<', at + 1)) {
        size_t end = body.find_first_of(" \t\r\n/>", at + 1);
        if (end == std::string::npos) break;
        std::string tag = body.substr(at + 1, end - at - 1);
        size_t colon = tag.find(':');
        if ((colon == std::string::npos ? tag : tag.substr(colon + 1)) == "response") {
          open = at;
          name = tag;
          break;
        }
      }
      if (open == std::string::npos) break;
      const std::string closing = "</" + name + ">";
      size_t close_at = body.find(closing, open);
      if (close_at == std::string::npos) break;
      size_t end = close_at + closing.size();
      std::string block = body.substr(open, end - open);
      size_t href_tag = block.find("href>");
      size_t href_end = href_tag == std::string::npos ? std::string::npos : block.find('<', href_tag);
      std::string href = href_end == std::string::npos ? "" : block.substr(href_tag + 5, href_end - href_tag - 5);
      size_t scheme = href.find("://");
      if (scheme != std::string::npos) href = href.substr(std::min(href.size(), href.find('/', scheme + 3)));
      out += body.substr(pos, open - pos);
      if (listed(href, path, paths)) out += block;
      pos = end;
    }
    return out + body.substr(pos);
  }

  static std::string request_line(const std::string& head) { return head.substr(0, head.find("\r\n")); }

  enum class Stage { request, answer, tags };

  static Stage stage_of(Fault f) {
    if (f == Fault::cut || f == Fault::hold) return Stage::answer;
    if (f == Fault::no_etags || f == Fault::weak_etags) return Stage::tags;
    return Stage::request;
  }

  // The answer's entity tags taken away (weak false) or made weak.
  static void rewrite_tags(Message& m, bool weak) {
    std::string tag = header(m.head, "etag");
    std::string head;
    size_t pos = 0;
    while (pos <= m.head.size()) {
      size_t end = m.head.find("\r\n", pos);
      std::string line = m.head.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
      if (pos == 0 || lower(line.substr(0, line.find(':'))) != "etag") head += (pos == 0 ? "" : "\r\n") + line;
      if (end == std::string::npos) break;
      pos = end + 2;
    }
    if (weak && !tag.empty()) head += "\r\nETag: W/" + tag;
    m.head = head;
    static const std::regex kGetetag("(<([A-Za-z0-9_.-]+:)?getetag(\\s[^>]*)?>)([^<]*)(</)");
    m.body = std::regex_replace(m.body, kGetetag, weak ? "$1W/$4$5" : "$1$5");
  }

  // Whether the rule hits this request (at its stage), counted. The caller
  // holds mutex_.
  bool hits(Active& a, const std::string& method, const std::string& path, const std::string& body, int status) {
    const Rule& r = a.rule;
    if (!r.method.empty() && r.method != method) return false;
    if (path.compare(0, r.path_prefix.size(), r.path_prefix) != 0) return false;
    if (body.find(r.body_has) == std::string::npos) return false;
    if (stage_of(r.fault) != Stage::request && r.status != 0 && r.status != status) return false;
    if (a.seen++ < r.skip || (r.times >= 0 && a.hit >= r.times)) return false;
    if (r.chance < 1.0 && std::uniform_real_distribution<double>(0.0, 1.0)(random_) >= r.chance) return false;
    a.hit += 1;
    hits_ += 1;
    return true;
  }

  // The first rule of the stage that hits this request (drop, unavailable,
  // page, forbidden) or its answer (cut, hold); nullptr when none does.
  // The caller holds mutex_.
  Active* matching(const std::string& method, const std::string& path, const std::string& body, Stage stage,
                   int status) {
    for (Active& a : rules_) {
      if (stage_of(a.rule.fault) == stage && hits(a, method, path, body, status)) return &a;
    }
    return nullptr;
  }

  static void answer(int client, int status, const std::string& head_rest, const std::string& body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + head_rest +
                      "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    send_all(client, out.data(), out.size());
  }

  void serve(int client) {
    Message req;
    if (!read_message(client, true, req)) {
      close(client);
      return;
    }
    std::string line = request_line(req.head);
    std::string method = line.substr(0, line.find(' '));
    size_t path_start = line.find(' ') + 1;
    std::string path = line.substr(path_start, line.find(' ', path_start) - path_start);
    Fault before = Fault::cut;
    bool faulted = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(method + " " + path);
      authorizations_.push_back(header(req.head, "authorization"));
      if (Active* a = matching(method, path, req.body, Stage::request, 0)) {
        faulted = true;
        before = a->rule.fault;
      }
    }
    if (faulted && before == Fault::drop) {
      close(client);
      return;
    }
    if (faulted && before == Fault::page) {
      answer(client, 200, "Content-Type: text/html\r\n",
             "<!DOCTYPE html><html><head><title>Maintenance</title></head><body><h1>Back soon</h1>"
             "<p>This service is down for maintenance.</p></body></html>\n");
      close(client);
      return;
    }
    if (faulted && before == Fault::unauthorized) {
      answer(client, 401, "Content-Type: text/plain\r\nWWW-Authenticate: Basic realm=\"proxy\"\r\n",
             "unauthorized on purpose\n");
      close(client);
      return;
    }
    if (faulted) {
      bool forbidden = before == Fault::forbidden;
      answer(client, forbidden ? 403 : 503, "Content-Type: text/plain\r\n",
             forbidden ? "forbidden on purpose\n" : "unavailable on purpose\n");
      close(client);
      return;
    }

    int server = connect_loopback(target_);
    Message resp;
    std::string forwarded = rewrite(req.head, {"connection", "keep-alive", "content-length", "expect"},
                                    "Content-Length: " + std::to_string(req.body.size()) + "\r\nConnection: close") +
                            req.body;
    if (server < 0 || !send_all(server, forwarded.data(), forwarded.size()) || !read_message(server, false, resp)) {
      if (server >= 0) close(server);
      answer(client, 502, "Content-Type: text/plain\r\n", "no answer from the server behind\n");
      close(client);
      return;
    }
    close(server);
    int status = std::atoi(resp.head.c_str() + resp.head.find(' ') + 1);
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // A Depth 0 answer names only the resource asked about: nothing to narrow.
      if (method == "PROPFIND" && !list_only_.empty() && header(req.head, "depth") != "0")
        resp.body = listing_narrowed(resp.body, path, list_only_);
      for (Active& t : rules_) {
        if (stage_of(t.rule.fault) == Stage::tags && hits(t, method, path, req.body, status))
          rewrite_tags(resp, t.rule.fault == Fault::weak_etags);
      }
      if (Active* a = matching(method, path, req.body, Stage::answer, status)) {
        if (a->rule.fault == Fault::cut) {
          resp.body.resize(static_cast<size_t>(static_cast<double>(resp.body.size()) * a->rule.fraction));
        } else {
          holding_ += 1;
          const int release = releases_;
          auto released = [this, release] { return releases_ != release; };
          if (a->rule.hold_ms < 0) {
            release_.wait(lock, released);
          } else {
            release_.wait_for(lock, std::chrono::milliseconds(a->rule.hold_ms), released);
          }
          holding_ -= 1;
        }
      }
    }
    std::string head = rewrite(resp.head, {"connection", "keep-alive", "content-length", "transfer-encoding"},
                               "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close");
    std::string out = head + resp.body;
    send_all(client, out.data(), out.size());
    close(client);
  }

  int target_;
  std::mutex mutex_;  // guards the nine below
  std::mt19937 random_;
  std::vector<Active> rules_;
  std::vector<std::string> requests_;
  std::vector<std::string> authorizations_;
  std::vector<std::string> list_only_;
  int hits_ = 0;
  int holding_ = 0;
  int releases_ = 0;
  std::condition_variable release_;
  // Last: its threads use the members above.
  LoopbackListener listener_{[this](int client) { serve(client); }};
};

}  // namespace orvane::peers
