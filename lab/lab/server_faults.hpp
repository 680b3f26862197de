#pragma once
// Faults of the lab's management server rather than of a machine: operations
// of its API that it refuses. The command line keeps them in
// <dir>/api_faults.json and tells the running daemon to read them again.

#include <expected>
#include <string>
#include <vector>

#include "fake_server/api_faults.hpp"
#include "lab/layout.hpp"

namespace mw::lab {

// The refused operations as saved; none when the file is missing or unreadable.
std::vector<ApiOperation> loadApiFaults(const Lab& lab);

// "fault api KIND ARGUMENT": the only kind is "refuse", whose argument is an
// operation name. When the daemon cannot take the fault, the lab stays as it was.
std::expected<void, Error> faultApi(const Lab& lab, const std::string& kind,
                                    const std::string& argument);
// "heal api": the server refuses nothing any more.
std::expected<void, Error> healApi(const Lab& lab);

// One "fault: api refuse OPERATION" line per refused operation.
std::string apiFaultStatus(const Lab& lab);

}  // namespace mw::lab
