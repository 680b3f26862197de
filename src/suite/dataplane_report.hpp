#pragma once
// The data plane test as report.html shows it: a grid of its pairs (source
// by destination: through the tunnel, counted, full-size, handshake age) and
// the throughput table where iperf3 measured it.

#include <string>

#include "suite/record.hpp"
#include "suite/text_out.hpp"

namespace mw::suite {

// The grid and the throughput table of one dataplane run; nothing for a run
// without pairs.
void dataplaneSection(TextOut& out, const ScenarioRun& run);

// What a pair's cell shows in words, e.g. "alpha to beta: through meshward,
// counted, full-size (MTU 1420) arrived, handshake 12 s ago".
std::string dataplaneCellText(const scenarios::DataplaneObservation& pair);

}  // namespace mw::suite
