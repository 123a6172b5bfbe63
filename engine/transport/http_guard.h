#pragma once
// What every HTTP exchange of the engine (the OAuth token client, the DAV
// client) asks of libcurl beyond the request itself: TLS 1.2 or later,
// verified against the authorities ORVANE_TLS_CA_FILE names when it is set
// (as for IMAP and SMTP); no credential taken from a URL's user
// information, which the engine does not store; and no secret in clear
// beyond this machine. A request that carries a secret over plain http may
// reach a loopback address only, checked on the address connected to,
// whatever name resolved to it; and it goes through no proxy, which would
// be the address connected to and would carry it on.

#include <curl/curl.h>

namespace orvane {

struct HttpGuard {
  bool secret_in_clear = false;  // set before the transfer: a secret goes over plain http
  bool refused = false;          // set when a connection beyond this machine was refused
};

// Sets the guard's options on the handle; guard must outlive the transfer.
void http_guard_apply(CURL* curl, HttpGuard& guard);

}  // namespace orvane
