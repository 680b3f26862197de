#pragma once
// The lab's long-running part, started by "up": the substitute management
// server and cloud API over the lab's machines, a reconciler that keeps every
// machine's WireGuard interface in step with the server's state, and a small
// control service through which the command line asks for a new reconcile.

#include <string>

#include "service/guarded_server.hpp"

namespace mw::lab {

class FakeServer;
class LabDir;
class Reconciler;

// Runs until SIGTERM or SIGINT; returns the exit status.
int serve(const std::string& dir);

// The control service's routes, behind "Bearer <controlToken>" (401
// "unauthorized" otherwise), each answering "ok" or what went wrong:
// POST /reconcile reads the lab's settings and faults from dir again and has
// the reconciler bring every machine in line (500 with one line per failed
// machine); POST /api-faults has the server take the lab's API faults again.
void routeControl(GuardedServer& control, const std::string& controlToken, const LabDir& dir,
                  FakeServer& server, Reconciler& reconciler);

// The public-address echo service: answers every HTTP GET with the caller's
// address and a line feed, counting each lab machine's connections by the
// machine (machines: by uplink address). Runs until SIGTERM or SIGINT.
int echoService(const std::string& address, int port, const MachineAddresses& machines);

}  // namespace mw::lab
