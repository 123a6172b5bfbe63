#pragma once
// The mail trial's second client: an IMAP session of its own on Dovecot
// (straight to the server, not through the engine's relay) that changes
// the mailbox as another device would, tells whether each change took
// effect (a change that met nothing, its message moved away meanwhile,
// says so), and reads the whole mailbox back: every selectable folder,
// each message's UID, flags and text.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "peers/loopback_listener.h"
#include "peers/peers_env.h"

namespace orvane::trial {

// The system flags the trial follows, as bits.
inline constexpr unsigned kSeen = 1, kFlagged = 2, kAnswered = 4;
inline constexpr unsigned kAllFlags = kSeen | kFlagged | kAnswered;
inline const char* const kFlagNames[] = {"seen", "flagged", "answered"};
inline const char* const kImapFlags[] = {"\\Seen", "\\Flagged", "\\Answered"};

// "seen,flagged" for the bits of flags ("-" for none).
inline std::string flag_text(unsigned flags) {
  std::string out;
  for (int i = 0; i < 3; ++i)
    if (flags & (1u << i)) out += (out.empty() ? "" : ",") + std::string(kFlagNames[i]);
  return out.empty() ? "-" : out;
}

struct ServerMessage {
  std::string folder;
  uint32_t uid = 0;
  unsigned flags = 0;     // the followed flags
  bool deleted = false;   // \Deleted
  std::string text;       // the message's text, decoded
};

class OtherClient {
 public:
  explicit OtherClient(const std::string& user) {
    fd_ = peers::connect_loopback(peers::port("IMAP_PORT"));
    std::string greeting;
    if (fd_ < 0 || !read_line(greeting)) {
      ADD_FAILURE() << "second client: no IMAP greeting";
      return;
    }
    if (!run("LOGIN " + user + " testpw").ok) ADD_FAILURE() << "second client: login refused";
  }
  ~OtherClient() {
    if (fd_ >= 0) {
      run("LOGOUT");
      close(fd_);
    }
  }
  OtherClient(const OtherClient&) = delete;
  OtherClient& operator=(const OtherClient&) = delete;

  struct Reply {
    bool ok = false;
    std::string status;                  // the tagged line
    std::vector<std::string> untagged;   // each with its literals in place
    std::vector<std::string> literals;   // every literal, in order
  };

  // One command and its whole answer.
  Reply run(const std::string& command) { return run_raw(command, ""); }

  // Every folder a message can be in, in the order the server lists them
  // (the public namespace left out).
  std::vector<std::string> folders() {
    static const std::regex list_line(R"(\* LIST \(([^)]*)\) (?:"[^"]*"|NIL) (.*))");
    std::vector<std::string> out;
    for (const std::string& line : run(R"(LIST "" "*")").untagged) {
      std::smatch m;
      if (!std::regex_match(line, m, list_line)) continue;
      if (m[1].str().find("\\Noselect") != std::string::npos) continue;
      std::string name = m[2].str();
      if (name.size() >= 2 && name.front() == '"') name = name.substr(1, name.size() - 2);
      if (name.rfind("Public", 0) == 0) continue;
      out.push_back(name);
    }
    return out;
  }

  // The messages of folder, in UID order.
  std::vector<ServerMessage> messages(const std::string& folder) {
    std::vector<ServerMessage> out;
    Reply examined = run("EXAMINE " + quoted(folder));
    if (!examined.ok) return out;
    bool empty = false;
    for (const std::string& line : examined.untagged) empty |= line == "* 0 EXISTS";
    if (empty) return out;
    static const std::regex uid_item(R"(UID (\d+))");
    static const std::regex flags_item(R"(FLAGS \(([^)]*)\))");
    // The text with its transfer encoding undone (the engine sends base64),
    // as the server decodes it; the raw text where it cannot.
    std::string item = "BINARY[1] ";
    Reply fetched = run("UID FETCH 1:* (UID FLAGS BINARY.PEEK[1])");
    if (!fetched.ok) {
      item = "BODY[TEXT] ";
      fetched = run("UID FETCH 1:* (UID FLAGS BODY.PEEK[TEXT])");
    }
    for (size_t i = 0; i < fetched.untagged.size(); ++i) {
      const std::string& line = fetched.untagged[i];
      std::smatch uid, flags;
      if (line.find(" FETCH (") == std::string::npos || !std::regex_search(line, uid, uid_item))
        continue;
      ServerMessage m;
      m.folder = folder;
      m.uid = static_cast<uint32_t>(std::stoul(uid[1].str()));
      if (std::regex_search(line, flags, flags_item)) {
        m.flags = flags_of(flags[1].str());
        m.deleted = flags[1].str().find("\\Deleted") != std::string::npos;
      }
      const size_t at = line.find(item);
      if (at == std::string::npos) continue;  // a flag update the server sent along
      m.text = literal_in(line, at);
      out.push_back(m);
    }
    return out;
  }

  // The header of the message uid of folder, as stored.
  std::string header(const std::string& folder, uint32_t uid) {
    if (!run("EXAMINE " + quoted(folder)).ok) return "";
    Reply fetched = run("UID FETCH " + std::to_string(uid) + " BODY.PEEK[HEADER]");
    for (const std::string& line : fetched.untagged) {
      const size_t at = line.find("BODY[HEADER] ");
      if (at != std::string::npos) return literal_in(line, at);
    }
    return "";
  }

  // Sets (or clears) one flag of the message; true when the server says
  // the flag changed (the message was still there and had the other value).
  bool store(const std::string& folder, uint32_t uid, unsigned flag, bool value) {
    if (!run("SELECT " + quoted(folder)).ok) return false;
    const std::string u = std::to_string(uid);
    Reply r = run("UID STORE " + u + (value ? " +FLAGS (" : " -FLAGS (") + imap_flag(flag) + ")");
    for (const std::string& line : r.untagged)
      if (line.find(" FETCH (") != std::string::npos && line.find("UID " + u + " ") != std::string::npos)
        return true;
    return false;
  }

  // Moves the message; its UID in dest, 0 when nothing was moved.
  uint32_t move(const std::string& folder, uint32_t uid, const std::string& dest) {
    if (!run("SELECT " + quoted(folder)).ok) return 0;
    Reply r = run("UID MOVE " + std::to_string(uid) + " " + quoted(dest));
    static const std::regex copyuid(R"(\[COPYUID \d+ \d+ (\d+)\])");
    for (const std::string& line : r.untagged) {
      std::smatch m;
      if (std::regex_search(line, m, copyuid)) return static_cast<uint32_t>(std::stoul(m[1].str()));
    }
    return 0;
  }

  // Marks the message \Deleted and expunges it alone; true when the server
  // expunged it.
  bool expunge(const std::string& folder, uint32_t uid) {
    if (!run("SELECT " + quoted(folder)).ok) return false;
    const std::string u = std::to_string(uid);
    run("UID STORE " + u + " +FLAGS.SILENT (\\Deleted)");
    for (const std::string& line : run("UID EXPUNGE " + u).untagged)
      if (line.size() > 8 && line.compare(line.size() - 8, 8, " EXPUNGE") == 0) return true;
    return false;
  }

  // Appends raw to folder with flags; its UID (0 when refused).
  uint32_t append(const std::string& folder, const std::string& raw, unsigned flags) {
    std::string names;
    for (int i = 0; i < 3; ++i)
      if (flags & (1u << i)) names += (names.empty() ? "" : " ") + std::string(kImapFlags[i]);
    Reply r = run_raw("APPEND " + quoted(folder) + " (" + names + ") {" +
                          std::to_string(raw.size()) + "+}",
                      raw);
    static const std::regex appenduid(R"(\[APPENDUID \d+ (\d+)\])");
    std::smatch m;
    return std::regex_search(r.status, m, appenduid) ? static_cast<uint32_t>(std::stoul(m[1].str())) : 0;
  }

  bool create(const std::string& folder) { return run("CREATE " + quoted(folder)).ok; }
  bool rename(const std::string& from, const std::string& to) {
    run("UNSELECT");
    return run("RENAME " + quoted(from) + " " + quoted(to)).ok;
  }
  bool remove(const std::string& folder) {
    run("UNSELECT");
    return run("DELETE " + quoted(folder)).ok;
  }

 private:
  static std::string quoted(const std::string& name) { return "\"" + name + "\""; }
  static std::string imap_flag(unsigned flag) {
    for (int i = 0; i < 3; ++i)
      if (flag == (1u << i)) return kImapFlags[i];
    return "";
  }
  static unsigned flags_of(const std::string& list) {
    unsigned out = 0;
    for (int i = 0; i < 3; ++i)
      if (list.find(kImapFlags[i]) != std::string::npos) out |= 1u << i;
    return out;
  }
  // The literal whose announcement "{n}" follows the item at `at` of line,
  // as run() put it in place (announcement, CRLF, the bytes).
  static std::string literal_in(const std::string& line, size_t at) {
    const size_t open = line.find('{', at);
    const size_t close = line.find('}', open);
    if (open == std::string::npos || close == std::string::npos) return "";
    const size_t n = std::strtoul(line.c_str() + open + 1, nullptr, 10);
    return line.substr(close + 3, n);
  }

  Reply run_raw(const std::string& command, const std::string& literal) {
    Reply reply;
    if (fd_ < 0) return reply;
    const std::string tag = "o" + std::to_string(++next_tag_);
    std::string out = tag + " " + command + "\r\n";
    if (!literal.empty()) out += literal + "\r\n";
    if (!peers::send_all(fd_, out.data(), out.size())) return fail(reply, "send");
    for (;;) {
      std::string response;
      if (!read_response(response, reply.literals)) return fail(reply, "read");
      if (response.rfind(tag + " ", 0) == 0) {
        reply.status = response;
        reply.ok = response.compare(tag.size() + 1, 2, "OK") == 0;
        return reply;
      }
      reply.untagged.push_back(std::move(response));
    }
  }
  Reply& fail(Reply& reply, const char* what) {
    ADD_FAILURE() << "second client: connection failed (" << what << ")";
    close(fd_);
    fd_ = -1;
    return reply;
  }

  // One response line with each literal it announces read in place.
  bool read_response(std::string& response, std::vector<std::string>& literals) {
    std::string line;
    for (;;) {
      if (!read_line(line)) return false;
      response += line;
      static const std::regex announce(R"(\{(\d+)\}$)");
      std::smatch m;
      if (!std::regex_search(line, m, announce)) return true;
      const size_t n = std::stoul(m[1].str());
      std::string bytes;
      if (!read_bytes(n, bytes)) return false;
      response += "\r\n" + bytes;
      literals.push_back(std::move(bytes));
    }
  }
  // A line without its CRLF.
  bool read_line(std::string& line) {
    size_t lf;
    while ((lf = buffer_.find("\r\n")) == std::string::npos)
      if (!fill()) return false;
    line = buffer_.substr(0, lf);
    buffer_.erase(0, lf + 2);
    return true;
  }
  bool read_bytes(size_t n, std::string& bytes) {
    while (buffer_.size() < n)
      if (!fill()) return false;
    bytes = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return true;
  }
  bool fill() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20000) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  int next_tag_ = 0;
  std::string buffer_;
};

}  // namespace orvane::trial
