// OrvaneSystemData: serves the user's calendars and contacts to one client
// over line-delimited JSON, on standard input and output or on a socket.

#include "systemdata/line_protocol.h"
#include "systemdata/line_transport.h"
#include "systemdata/platform_files.h"
#include "systemdata/platform_privacy.h"

#include <signal.h>
#include <unistd.h>

using namespace orvane::systemdata;

int main(int argc, char** argv) {
  // A client that goes away must not kill us mid-write; its close ends us.
  ::signal(SIGPIPE, SIG_IGN);
  outputSink = STDOUT_FILENO;
  platformRemoveStaleTemporaries();
  contactsPromptable = ownEntitlement("com.apple.security.personal-information.addressbook");
  calendarPromptable = ownEntitlement("com.apple.security.personal-information.calendars");
  platformWatchStores([] { announceChange("calendarChanged"); },
                      [] { announceChange("contactsChanged"); });
  socketArg = socketPathFromArgs(argc, argv);
  if (socketArg)
    serveSocket(*socketArg);
  else
    startStdinReader();
  for (;;) ::pause();
}
