#pragma once
// The command line's side of the lab's services: starting the daemon
// (daemon.hpp: substitute server and cloud, and the reconciler that keeps
// machines in step) and asking it for changes, and starting the echo service
// on the internet machine.

#include <chrono>
#include <expected>
#include <string_view>

#include "lab/lab_dir.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// Starts the daemon and waits until it has written where it serves. Its log
// and the lab's description are written through dir.
std::expected<Services, Error> startDaemon(Lab& lab, const LabDir& dir);

// Starts the echo service inside the internet machine, if the lab has one:
// a process of that machine (its namespaces, its root, then its nobody) and
// a child of its init, recorded in lab.
std::expected<void, Error> startEcho(Lab& lab, const LabDir& dir);

// Posts to a route of the running daemon's control service (with the lab's
// control token) and waits for its answer; anything but 200 is an error.
std::expected<void, Error> askDaemon(const Lab& lab, std::string_view route,
                                     std::chrono::milliseconds timeout);

// Asks the running daemon to read the faults and settings again and bring
// every machine in line; returns once it has.
std::expected<void, Error> requestReconcile(const Lab& lab);

}  // namespace mw::lab
