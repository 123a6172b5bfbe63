#pragma once
// What a test that needs the loopback peers reads of them: the KEY=VALUE
// lines that testing/peers/peers.py writes to the file ORVANE_PEERS_ENV
// names (see the peer.py files there for the keys).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace orvane::peers {

// The file is the build's (ORVANE_PEERS_ENV), unless ORVANE_PEERS_ENV_FILE
// names another: a run of a test program outside CTest, on peers of its own.
inline const std::map<std::string, std::string>& env() {
  static const std::map<std::string, std::string> values = [] {
    std::map<std::string, std::string> m;
    const char* file = std::getenv("ORVANE_PEERS_ENV_FILE");
    std::ifstream in(file && *file ? file : ORVANE_PEERS_ENV);
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return m;
  }();
  return values;
}

// The value of key; fails the test when the peers are not running.
inline std::string value(const std::string& key) {
  auto it = env().find(key);
  if (it == env().end()) {
    ADD_FAILURE() << "peer value " << key << " missing: are the peers running? ("
                  << "/usr/bin/python3 testing/peers/peers.py start " << ORVANE_PEERS_ENV << ")";
    return "";
  }
  return it->second;
}

inline int port(const std::string& key) { return std::atoi(value(key).c_str()); }

// Makes the engine code of this process trust the peers' test CA, as a
// real engine trusts the system's roots: TLS to the peers (also Dovecot's
// plain port, upgraded with STARTTLS) then verifies.
inline void trust_test_ca() { setenv("ORVANE_TLS_CA_FILE", value("CA_FILE").c_str(), 1); }

}  // namespace orvane::peers
