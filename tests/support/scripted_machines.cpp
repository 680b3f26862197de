/*
 * Answers remote commands, copies and logins from tables that a test fills beforehand, and records
 * each request so the test can check it afterwards. Both ways of running a command, directly on
 * the runner or through a login it hands out, end in one lookup that logs the call and then tries
 * the tables from most to least specific. A single mutex guards the tables and the logs, since a
 * login may run its commands on several threads at once. The functions at the end pick messages
 * and attributes out of captured log records.
 */
#include "support/scripted_machines.hpp"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

namespace mw::test {
namespace {

// Keeps no script of its own: it forwards to the runner that made it, so its commands land in the
// same call log. It holds that runner by reference and must not outlive it.
class ScriptedLogin final : public remote::Login {
 public:
  ScriptedLogin(ScriptedRunner& runner, std::string key, std::string host)
      : runner_(runner), key_(std::move(key)), host_(std::move(host)) {}

  std::expected<std::string, Error> run(const std::string& command) override {
    return runner_.run(key_, host_, command);
  }

  std::vector<std::expected<std::string, Error>> runAll(
      const std::vector<std::string>& commands) override {
    // An empty slot means the command was never started, which differs from one that ran and gave
    // an error.
    std::vector<std::optional<std::expected<std::string, Error>>> results(commands.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    const auto channel = [&] {
      // Each thread claims an index by the atomic increment, so no two threads write the same slot
      // and the results need no lock. A failure stops further starts, but commands already running
      // on other threads still finish and keep their results.
      for (std::size_t i = next++; i < commands.size() && !failed; i = next++) {
        results[i] = runner_.run(key_, host_, commands[i]);
        if (!*results[i]) {
          failed = true;
        }
      }
    };
    std::vector<std::thread> channels;
    for (std::size_t c = 0; c < std::min(commands.size(), remote::kChannelsPerConnection); ++c) {
      channels.emplace_back(channel);
    }
    // Results may be read only after the joins, as the threads write to them until then.
    for (auto& thread : channels) {
      thread.join();
    }
    std::vector<std::expected<std::string, Error>> out;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      out.push_back(results[i] ? std::move(*results[i])
                               : std::unexpected(Error{"error running commmand " + commands[i] +
                                                       " not run: an earlier command failed"}));
    }
    return out;
  }

 private:
  ScriptedRunner& runner_;
  std::string key_;
  std::string host_;
};

}  // namespace

void ScriptedRunner::on(const std::string& host, const std::string& command, Answer answer) {
  const std::lock_guard lock(mutex_);
  // Scripting the same pair again replaces the earlier answer.
  exact_.insert_or_assign({host, command}, std::move(answer));
}

void ScriptedRunner::onHost(const std::string& host, Answer answer) {
  const std::lock_guard lock(mutex_);
  hosts_.insert_or_assign(host, std::move(answer));
}

void ScriptedRunner::onEach(const std::string& host, const std::string& command, Handler handler) {
  const std::lock_guard lock(mutex_);
  each_.insert_or_assign({host, command}, std::move(handler));
}

void ScriptedRunner::onCommand(const std::string& command, Answer answer) {
  const std::lock_guard lock(mutex_);
  commands_.insert_or_assign(command, std::move(answer));
}

void ScriptedRunner::otherwise(Handler handler) {
  const std::lock_guard lock(mutex_);
  otherwise_ = std::move(handler);
}

void ScriptedRunner::onCopy(std::expected<void, Error> result) {
  const std::lock_guard lock(mutex_);
  copyResult_ = std::move(result);
}

void ScriptedRunner::onExit(const std::string& host, const std::string& command, int status,
                            std::string output) {
  const std::lock_guard lock(mutex_);
  // This table is looked up first, so a later on or onEach for the same pair does not override the
  // entry.
  exits_.insert_or_assign({host, command}, remote::CommandResult{std::move(output), status});
}

std::expected<remote::CommandResult, Error> ScriptedRunner::answer(const std::string& host,
                                                                   const std::string& command) {
  Handler handler;
  {
    const std::lock_guard lock(mutex_);
    // Logged before any lookup, so unscripted and failing calls are recorded too. Calls from
    // parallel threads appear in the order they took the lock.
    calls_.push_back({host, command});
    if (const auto it = exits_.find({host, command}); it != exits_.end()) {
      return it->second;
    }
    const auto asResult = [](const Answer& given) -> std::expected<remote::CommandResult, Error> {
      if (!given) {
        return std::unexpected(given.error());
      }
      return remote::CommandResult{*given, 0};
    };
    if (const auto it = each_.find({host, command}); it != each_.end()) {
      // Copied out so that it can be called once the lock is released.
      handler = it->second;
    } else if (const auto exact = exact_.find({host, command}); exact != exact_.end()) {
      return asResult(exact->second);
    }
    if (!handler) {
      if (const auto it = hosts_.find(host); it != hosts_.end()) {
        return asResult(it->second);
      }
      if (const auto it = commands_.find(command); it != commands_.end()) {
        return asResult(it->second);
      }
      handler = otherwise_;
    }
  }
  // Runs without the mutex, which is not recursive: a handler may therefore script new answers or
  // read the calls. Handlers can also run on several threads at once, so state they share needs
  // its own protection.
  if (handler) {
    auto given = handler(host, command);
    if (!given) {
      return std::unexpected(given.error());
    }
    return remote::CommandResult{std::move(*given), 0};
  }
  return remote::CommandResult{};
}

std::expected<std::string, Error> ScriptedRunner::run(const std::string& /*key*/,
                                                      const std::string& host,
                                                      const std::string& command) {
  auto result = answer(host, command);
  if (!result) {
    return std::unexpected(result.error());
  }
  // A non-zero status is not an error here; its output is dropped. After onExit(h, c, 1, "oops"),
  // run gives an empty string while runWithStatus gives "oops" with status 1.
  return result->exitStatus == 0 ? std::move(result->output) : std::string();
}

std::expected<remote::CommandResult, Error> ScriptedRunner::runWithStatus(
    const std::string& /*key*/, const std::string& host, const std::string& command) {
  return answer(host, command);
}

std::expected<void, Error> ScriptedRunner::copyTo(const std::string& /*key*/,
                                                  const std::string& host,
                                                  const remote::Upload& file,
                                                  const std::string& remotePath) {
  const std::lock_guard lock(mutex_);
  copies_.push_back({host, remotePath, file});
  // Success until onCopy sets something else; the copy is recorded either way.
  return copyResult_;
}

void ScriptedRunner::onLogin(const std::string& host, Error error) {
  const std::lock_guard lock(mutex_);
  loginErrors_.insert_or_assign(host, std::move(error));
}

std::expected<std::unique_ptr<remote::Login>, Error> ScriptedRunner::login(
    const std::string& key, const std::string& host) {
  {
    const std::lock_guard lock(mutex_);
    // Recorded before the error lookup, so refused logins count as well.
    logins_.push_back(host);
    if (const auto it = loginErrors_.find(host); it != loginErrors_.end()) {
      return std::unexpected(it->second);
    }
  }
  return std::make_unique<ScriptedLogin>(*this, key, host);
}

std::vector<std::string> ScriptedRunner::logins() const {
  const std::lock_guard lock(mutex_);
  return logins_;
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on adding
// calls.
std::vector<ScriptedRunner::Call> ScriptedRunner::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> ScriptedRunner::callLines() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& call : calls_) {
    lines.push_back(call.host + " " + call.command);
  }
  return lines;
}

std::vector<std::string> ScriptedRunner::commandsOn(const std::string& host) const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> commands;
  for (const auto& call : calls_) {
    if (call.host == host) {
      commands.push_back(call.command);
    }
  }
  return commands;
}

std::vector<ScriptedRunner::Copy> ScriptedRunner::copies() const {
  const std::lock_guard lock(mutex_);
  return copies_;
}

void NoSleep::sleep(std::chrono::seconds duration) {
  const std::lock_guard lock(mutex_);
  // Returns at once, so code that waits between retries runs without delay.
  slept_.push_back(duration);
}

std::vector<std::chrono::seconds> NoSleep::slept() const {
  const std::lock_guard lock(mutex_);
  return slept_;
}

std::vector<std::string> messagesOf(const Records& records) {
  std::vector<std::string> out;
  for (const auto& record : records) {
    // Every record must have a "msg" member holding a string.
    out.push_back(record["msg"].get<std::string>());
  }
  return out;
}

Records withMessage(const Records& records, const std::string& msg) {
  Records out;
  for (const auto& record : records) {
    if (record["msg"] == msg) {
      out.push_back(record);
    }
  }
  return out;
}

// Relies on ordered_json keeping members in insertion order. Keys time, level, msg, host, count
// give host, count; a record without "msg" gives an empty list.
std::vector<std::string> attributeKeys(const nlohmann::ordered_json& record) {
  std::vector<std::string> keys;
  bool past = false;
  for (const auto& [key, value] : record.items()) {
    if (past) {
      keys.push_back(key);
    }
    // Updated after the push, so that "msg" itself is left out.
    past = past || key == "msg";
  }
  return keys;
}

}  // namespace mw::test
