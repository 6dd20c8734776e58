#pragma once

// The two live desk tests of the command line, against a source's real service through the
// shared desk hub's client:
// - "--masa-bagla": links this computer to the user's account on the source. It prints the match
//   code and the approval address at once, hands the address to the desktop's browser (only
//   https, or http on loopback), waits for the user's answer there and, when it is "approved",
//   tells the hub of the new link. Exit 0 when approved, 1 on an error or any other answer.
// - "--masa-canli": reads the linked account live (counts, the first page of each box, the
//   linked devices, the support tickets) and, with "--destek-ac", opens a support ticket that
//   says it is a connection test. Its lines are printed together at the end; exit 0, or 1 after
//   the line "ERROR: " and the error's text at the first call that failed.
// Both end with 2 after "not configured" when the hub has no client for the source.
//
// Started on the GUI thread; the network calls run on the hub's desk workers and `finished`
// gets the exit code on the GUI thread.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "desk/model/DeskSource.h"
#include "desk/model/DeskSupportModels.h"
#include "localservices/LocalServicesStatus.h"
#include "smartcard/CardMonitor.h"

namespace tavremul::selfcheck::LiveDeskTests {

// The source's name in the lines: "Marovelt", or our own site's name.
std::string label(DeskSource source);

// "--masa-bagla".
void link(DeskSource source, std::ostream& out, std::function<void(int)> finished);

// "--masa-canli"; `openTicket` for "--destek-ac".
void account(DeskSource source, bool openTicket, std::ostream& out,
             std::function<void(int)> finished);

// The ticket of "--destek-ac": the fixed subject and body, the technical note of these readers
// and services under its header, the whole body cut to 5,000 characters; category "other", the
// client context and the interface language.
SupportRequest connectionTestTicket(const std::vector<ReaderState>& readers,
                                    const LocalServicesStatus& services);

}  // namespace tavremul::selfcheck::LiveDeskTests
