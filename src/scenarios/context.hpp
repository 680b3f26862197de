#pragma once
// What a scenario reaches the outside through besides the server: the
// machines (a command runner) and time (a sleeper). Tests put scripted
// machines and a sleeper that does not sleep in their place.

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "meshward/extclients.hpp"
#include "remote/runner.hpp"

namespace mw::scenarios {

class Sleeper {
 public:
  Sleeper() = default;
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  virtual ~Sleeper() = default;
  virtual void sleep(std::chrono::seconds duration) = 0;
};

class RealSleeper final : public Sleeper {
 public:
  void sleep(std::chrono::seconds duration) override;
};

// The public-address echo service used by the internet gateway test when the
// environment variable ECHO_SERVICE does not name another.
inline constexpr const char* kDefaultEchoService = "icanhazip.com";

// ECHO_SERVICE, or the default.
std::string echoServiceFromEnvironment();

// Starts one task of a fan-out (the ping and internet gateway tests). Throws
// std::system_error when no thread can be started, as std::thread does.
using TaskStarter = std::function<std::thread(std::function<void()>)>;
std::thread startThread(std::function<void()> task);

struct Context {
  remote::Runner& runner;
  Sleeper& sleeper;
  std::string echoService = kDefaultEchoService;
  // Where the external client's configuration is downloaded to.
  std::string extClientConfigPath = std::string(meshward::kExtClientConfigPath);
  TaskStarter startTask = startThread;
};

}  // namespace mw::scenarios
