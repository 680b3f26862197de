#pragma once
// The lab's long-running part, started by "up": the substitute management
// server and cloud API over the lab's machines, a reconciler that keeps every
// machine's WireGuard interface in step with the server's state, and a small
// control service through which the command line asks for a new reconcile.

#include <string>

namespace mw::lab {

// Runs until SIGTERM or SIGINT; returns the exit status.
int serve(const std::string& dir);

// The public-address echo service: answers every HTTP GET with the caller's
// address and a line feed. Runs until SIGTERM or SIGINT.
int echoService(const std::string& address, int port);

}  // namespace mw::lab
