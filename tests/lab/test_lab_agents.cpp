// The agents' delay queue: each change of the server's state reaches the
// machines no earlier than the lab's delay after the server took it, in the
// order the changes were made, and the journal gives the figure.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lab/reconciler.hpp"

namespace mw::labtest {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A state told apart by the name of its one network.
lab::MeshState tagged(const std::string& tag) {
  lab::MeshState state;
  EXPECT_TRUE(state.addNetwork({tag, "10.101.0.0/16", ""}).has_value());
  return state;
}

// Stands in for the reconciler: notes which state arrived when, and answers
// with the failures it is told to.
class Machines {
 public:
  lab::Agents::Apply apply() {
    return [this](lab::MeshState state) {
      const std::scoped_lock lock(mutex_);
      arrived_.push_back({state.networks().at(0).NetID, Clock::now()});
      return failures_;
    };
  }
  void failWith(std::vector<std::string> failures) {
    const std::scoped_lock lock(mutex_);
    failures_ = std::move(failures);
  }
  struct Arrival {
    std::string tag;
    Clock::time_point at;
  };
  std::vector<Arrival> arrived() {
    const std::scoped_lock lock(mutex_);
    return arrived_;
  }

 private:
  std::mutex mutex_;
  std::vector<Arrival> arrived_;
  std::vector<std::string> failures_;
};

// What the journal (standard error) receives while it lives.
class JournalCapture {
 public:
  JournalCapture() : saved_(std::cerr.rdbuf(text_.rdbuf())) {}
  JournalCapture(const JournalCapture&) = delete;
  JournalCapture& operator=(const JournalCapture&) = delete;
  ~JournalCapture() { std::cerr.rdbuf(saved_); }

  // The seconds of each "the machines have the change ... s after ..." line.
  std::vector<double> lateness() const {
    static const std::regex line(
        R"(the machines have the change (\d+\.\d\d) s after the server took it)");
    std::vector<double> out;
    const std::string all = text_.str();
    for (auto it = std::sregex_iterator(all.begin(), all.end(), line); it != std::sregex_iterator();
         ++it) {
      out.push_back(std::stod((*it)[1].str()));
    }
    return out;
  }

 private:
  std::ostringstream text_;
  std::streambuf* saved_;
};

std::vector<std::string> tags(const std::vector<Machines::Arrival>& arrivals) {
  std::vector<std::string> out;
  for (const auto& a : arrivals) {
    out.push_back(a.tag);
  }
  return out;
}

TEST(AgentsTest, WithoutADelayAChangeIsAppliedBeforeChangedReturns) {
  Machines machines;
  JournalCapture journal;
  {
    lab::Agents agents(machines.apply(), 0ms);
    agents.changed(tagged("first"));
    EXPECT_EQ(tags(machines.arrived()), std::vector<std::string>{"first"});
    agents.changed(tagged("second"));
    EXPECT_EQ(tags(machines.arrived()), (std::vector<std::string>{"first", "second"}));
  }
  const auto late = journal.lateness();
  ASSERT_EQ(late.size(), 2U);
  EXPECT_LT(late[0], 0.5);
  EXPECT_LT(late[1], 0.5);
}

TEST(AgentsTest, DelayedChangesArriveNoEarlierThanTheDelayInTheirOrder) {
  constexpr auto kDelay = 400ms;
  Machines machines;
  JournalCapture journal;
  std::vector<Clock::time_point> made;
  {
    lab::Agents agents(machines.apply(), kDelay);
    for (const char* tag : {"first", "second", "third"}) {
      made.push_back(Clock::now());
      agents.changed(tagged(tag));
      // changed() hands the change on and returns: the server answers first.
      EXPECT_LT(Clock::now() - made.back(), 100ms);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(machines.arrived().empty()) << "a change arrived before its delay";
    const auto deadline = Clock::now() + 10s;
    while (machines.arrived().size() < 3 && Clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }
  const auto arrived = machines.arrived();
  ASSERT_EQ(tags(arrived), (std::vector<std::string>{"first", "second", "third"}));
  for (std::size_t i = 0; i < arrived.size(); ++i) {
    SCOPED_TRACE(arrived[i].tag);
    EXPECT_GE(arrived[i].at - made[i], kDelay);
  }
  // The journal's figure counts from when the server took the change.
  const auto late = journal.lateness();
  ASSERT_EQ(late.size(), 3U);
  for (const double seconds : late) {
    EXPECT_GE(seconds, 0.40);
    EXPECT_LT(seconds, 5.0);
  }
}

TEST(AgentsTest, AChangeTheMachinesFailedGetsNoFigureAndTheNextStillArrives) {
  Machines machines;
  JournalCapture journal;
  {
    lab::Agents agents(machines.apply(), 50ms);
    machines.failWith({"server: nft failed"});
    agents.changed(tagged("failed"));
    const auto deadline = Clock::now() + 10s;
    while (machines.arrived().empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    machines.failWith({});
    agents.changed(tagged("applied"));
    while (machines.arrived().size() < 2 && Clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
  }
  EXPECT_EQ(tags(machines.arrived()), (std::vector<std::string>{"failed", "applied"}));
  EXPECT_EQ(journal.lateness().size(), 1U);
}

TEST(AgentsTest, StoppingDropsChangesNotYetDueWithoutWaitingForThem) {
  Machines machines;
  const auto start = Clock::now();
  {
    lab::Agents agents(machines.apply(), 30s);
    agents.changed(tagged("pending"));
  }
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(machines.arrived().empty());
}

}  // namespace
}  // namespace mw::labtest
