#pragma once
// Machines for scenario unit tests: each (host, command) answers with scripted
// output or an error, and every call is recorded. Safe from many threads.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "log/error.hpp"
#include "remote/runner.hpp"
#include "scenarios/context.hpp"

namespace mw::test {

class ScriptedRunner final : public remote::Runner {
 public:
  using Answer = std::expected<std::string, Error>;
  using Handler = std::function<Answer(const std::string& host, const std::string& command)>;

  struct Call {
    std::string host;
    std::string command;
  };
  struct Copy {
    std::string host;
    std::string remotePath;
    remote::Upload file;
  };

  // Answer for exactly this host and command.
  void on(const std::string& host, const std::string& command, Answer answer);
  // Answer for any command on this host (after the exact answers).
  void onHost(const std::string& host, Answer answer);
  // Answer for exactly this host and command from a function, asked on every
  // call (before the fixed exact answers): for machines whose state changes.
  void onEach(const std::string& host, const std::string& command, Handler handler);
  // Answer for this command on any host (after the exact and host answers).
  void onCommand(const std::string& command, Answer answer);
  // Answer for everything else; without one, unscripted calls give empty output.
  void otherwise(Handler handler);
  // Exactly this host and command end with this status and output (before
  // all other answers); run gives the output only for status 0.
  void onExit(const std::string& host, const std::string& command, int status,
              std::string output = "");
  // Result of every copyTo.
  void onCopy(std::expected<void, Error> result);
  // Logging in to this host fails with error (no command runs there).
  void onLogin(const std::string& host, Error error);

  std::expected<std::string, Error> run(const std::string& key, const std::string& host,
                                        const std::string& command) override;
  // Answers as run does, with status 0, unless onExit scripted the command.
  std::expected<remote::CommandResult, Error> runWithStatus(const std::string& key,
                                                            const std::string& host,
                                                            const std::string& command) override;
  std::expected<void, Error> copyTo(const std::string& key, const std::string& host,
                                    const remote::Upload& file,
                                    const std::string& remotePath) override;
  // A login whose commands answer as run does; its runAll answers up to
  // kChannelsPerConnection commands at once, each on a thread of its own,
  // and starts none after one failed with an error.
  std::expected<std::unique_ptr<remote::Login>, Error> login(const std::string& key,
                                                             const std::string& host) override;

  [[nodiscard]] std::vector<Call> calls() const;
  // The hosts of every login, successful or not, in order.
  [[nodiscard]] std::vector<std::string> logins() const;
  // "host command" of every call, in order.
  [[nodiscard]] std::vector<std::string> callLines() const;
  [[nodiscard]] std::vector<std::string> commandsOn(const std::string& host) const;
  [[nodiscard]] std::vector<Copy> copies() const;

 private:
  std::expected<remote::CommandResult, Error> answer(const std::string& host,
                                                     const std::string& command);

  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, remote::CommandResult> exits_;
  std::map<std::pair<std::string, std::string>, Answer> exact_;
  std::map<std::pair<std::string, std::string>, Handler> each_;
  std::map<std::string, Answer> hosts_;
  std::map<std::string, Answer> commands_;
  Handler otherwise_;
  std::expected<void, Error> copyResult_;
  std::map<std::string, Error> loginErrors_;
  std::vector<Call> calls_;
  std::vector<Copy> copies_;
  std::vector<std::string> logins_;
};

// Records the requested waits instead of waiting.
class NoSleep final : public scenarios::Sleeper {
 public:
  void sleep(std::chrono::seconds duration) override;
  [[nodiscard]] std::vector<std::chrono::seconds> slept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::seconds> slept_;
};

// Helpers over captured log records (see LogCapture).
using Records = std::vector<nlohmann::ordered_json>;
// The messages of the records, in order.
std::vector<std::string> messagesOf(const Records& records);
// The records whose message is msg.
Records withMessage(const Records& records, const std::string& msg);
// The attribute keys of a record (the members after "msg"), in the order written.
std::vector<std::string> attributeKeys(const nlohmann::ordered_json& record);

}  // namespace mw::test
