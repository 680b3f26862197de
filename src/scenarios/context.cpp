#include "scenarios/context.hpp"

#include <cstdlib>
#include <thread>
#include <utility>

namespace mw::scenarios {

void RealSleeper::sleep(std::chrono::seconds duration) {
  std::this_thread::sleep_for(duration);
}

std::thread startThread(std::function<void()> task) {
  return std::thread(std::move(task));
}

std::string echoServiceFromEnvironment() {
  const char* value = std::getenv("ECHO_SERVICE");
  return value != nullptr && *value != '\0' ? value : kDefaultEchoService;
}

}  // namespace mw::scenarios
