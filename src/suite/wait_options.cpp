/*
 * Puts --wait and --deadline on a CLI11 app and afterwards turns what they gave into typed
 * WaitOptions. The app writes into raw during the parse, so raw has to outlive it, and waitOptions
 * is meant for the values as they stand after that.
 */
#include "suite/wait_options.hpp"

#include <CLI/CLI.hpp>

namespace mw::suite {

void addWaitOptions(CLI::App& app, WaitOptionValues& raw) {
  app.add_option("--wait", raw.wait,
                 "how a scenario waits after a change: converge (until every machine shows it, "
                 "or the deadline) or fixed (its fixed pause)")
      ->check(CLI::IsMember({"converge", "fixed"}))
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--deadline", raw.deadline,
                 "longest wait for a change in converge mode, in seconds (default 120)")
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}

std::expected<WaitOptions, Error> waitOptions(const WaitOptionValues& raw) {
  WaitOptions options;
  if (raw.wait == "fixed") {
    options.wait = scenarios::WaitMode::Fixed;
  } else if (raw.wait != "converge") {
    // What the parser says when addWaitOptions' check refuses the value.
    return std::unexpected(errorf("--wait: {} not in {{converge,fixed}}", raw.wait));
  }
  // Checked in both modes: "fixed" with a deadline of 0 is refused too, and 1 is the smallest
  // value accepted.
  if (raw.deadline < 1) {
    return std::unexpected(errorf("--deadline must be 1 second or more, not {}", raw.deadline));
  }
  options.deadline = std::chrono::seconds(raw.deadline);
  return options;
}

}  // namespace mw::suite
