#pragma once
// Faults of the lab's management server rather than of a machine: operations
// of its API that it refuses, ignores (answers as if done, does nothing), or
// (the client file) answers without its [Peer]. The command line keeps them
// in <dir>/api_faults.json and tells the running daemon to read them again.

#include <expected>
#include <string>
#include <vector>

#include "fake_server/api_faults.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// The faults as saved, at most one per operation; none when the file is
// missing or unreadable.
std::vector<ApiFault> loadApiFaults(const Lab& lab);
std::vector<ApiFault> loadApiFaults(const LabDir& dir);

// "fault api KIND OPERATION": KIND is refuse, ignore (operations that change
// something) or strip-peer (extclientfile); it takes the place of an earlier
// fault on the same operation. When the daemon cannot take the fault, the lab
// stays as it was.
std::expected<void, Error> faultApi(const Lab& lab, const std::string& kind,
                                    const std::string& argument);
// "heal api": the server takes every request as usual again.
std::expected<void, Error> healApi(const Lab& lab);

// One "fault: api KIND OPERATION" line per fault, e.g. "fault: api ignore createrelay".
std::string apiFaultStatus(const Lab& lab);

}  // namespace mw::lab
