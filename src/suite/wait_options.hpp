#pragma once
// --wait and --deadline, the way a scenario waits after a change, as
// meshward-suite and meshward-lab matrix both take them: one set of options,
// help texts, defaults and error texts.

#include <chrono>
#include <expected>
#include <string>

#include "log/error.hpp"
#include "scenarios/convergence.hpp"
#include "scenarios/watch.hpp"

namespace CLI {
class App;
}

namespace mw::suite {

struct WaitOptions {
  scenarios::WaitMode wait = scenarios::WaitMode::Converge;
  std::chrono::seconds deadline = scenarios::kDefaultDeadline;
};

// What the command line gave, before it is checked.
struct WaitOptionValues {
  std::string wait = "converge";
  int deadline = static_cast<int>(scenarios::kDefaultDeadline.count());
};

// Adds --wait (converge or fixed) and --deadline (whole seconds) to app, with
// their help texts, writing into raw; given twice, the last one counts. A
// --wait other than converge or fixed, or a --deadline that is not a number,
// fails the parse with CLI11's text.
void addWaitOptions(CLI::App& app, WaitOptionValues& raw);

// The way of waiting the raw values ask for, or the error the user sees
// (without "Error: "), e.g. "--deadline must be 1 second or more, not 0".
std::expected<WaitOptions, Error> waitOptions(const WaitOptionValues& raw);

}  // namespace mw::suite
