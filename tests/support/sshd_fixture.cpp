/*
 * Runs a real sshd on port 22 of many loopback addresses, each standing for one machine. Tests
 * describe a machine through files below machines/<address>, and a forced bash command compares
 * each incoming command with the rules there, after appending it to the calls file that calls()
 * reads back. As sshd and the script read keys and rules from disk when a client connects, these
 * can change while the server runs. A mutex guards the process id, the rule numbers and the key
 * list; private helpers that touch them expect the caller to hold it.
 */
#include "support/sshd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/netns.hpp"
#include "support/process.hpp"

namespace mw::test {
namespace fs = std::filesystem;
namespace {

// sshd executes itself again for connections and insists on having been started by an absolute
// path.
constexpr const char* kSshd = "/usr/sbin/sshd";

// The forced command. It learns the dialled address from SSH_CONNECTION
// ("client port server port") and looks for a rule whose command text equals
// the original command byte for byte.
constexpr const char* kDispatch = R"SH(#!/bin/bash
root=@ROOT@
read -r _ _ addr _ <<< "${SSH_CONNECTION:-}"
cmd=${SSH_ORIGINAL_COMMAND-}
machine=$root/machines/$addr
printf '%s\t%s\0' "$addr" "$cmd" >> "$root/calls"
for rule in "$machine"/rules/*.cmd; do
  [[ -e $rule ]] || continue
  want=
  IFS= read -r -d '' want < "$rule"
  if [[ $want == "$cmd" ]]; then
    base=${rule%.cmd}
    if [[ -f $base.sh ]]; then
      [[ -d $machine/home ]] && cd "$machine/home"
      exec /bin/bash "$base.sh"
    fi
    cat "$base.out"
    cat "$base.err" >&2
    exit "$(< "$base.code")"
  fi
done
if [[ -e $machine/strict ]]; then
  printf 'unscripted command on %s: %s\n' "$addr" "$cmd" >&2
  exit 127
fi
[[ -d $machine/home ]] && cd "$machine/home"
exec /bin/bash -c "$cmd"
)SH";

void writeFile(const fs::path& path, const std::string& text,
               fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
      throw std::runtime_error("cannot write " + path.string());
    }
  }
  fs::permissions(path, perms);
}

// A file that does not exist reads as empty text, so calls() works before the first command has
// arrived.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Turns a non-zero exit into an exception that carries the command line and its standard error.
void run(const std::vector<std::string>& argv) {
  ProcessOptions options;
  options.env = {{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
  const auto result = runProcess(argv, options);
  if (result.exitCode != 0) {
    std::string line;
    for (const auto& arg : argv) {
      line += arg + " ";
    }
    throw std::runtime_error(line + "failed: " + result.err);
  }
}

// True when address:22 sends an SSH banner within the time limit.
bool answers(const std::string& address, std::chrono::milliseconds limit) {
  // Non-blocking, so connect returns at once and the single poll below bounds the wait for
  // connection and banner together.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(22);
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0 ||
      errno == EINPROGRESS) {
    pollfd watch{fd, POLLIN, 0};
    if (::poll(&watch, 1, static_cast<int>(limit.count())) == 1 && (watch.revents & POLLIN) != 0) {
      // A completed connect proves little, as the kernel accepts connections for a listening
      // socket by itself. The banner shows that sshd is serving.
      char banner[4] = {};
      ok = ::recv(fd, banner, sizeof banner, 0) == 4 && std::memcmp(banner, "SSH-", 4) == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

SshServer& SshServer::shared() {
  static SshServer server;
  static std::once_flag started;
  // If start throws, the flag stays unset and the next caller tries again.
  std::call_once(started, [] { server.start(); });
  return server;
}

std::vector<std::string> SshServer::defaultAddresses() {
  std::vector<std::string> out;
  // sshd takes at most 16 listening sockets; two are kept for the address
  // that refuses sessions and the plain one.
  for (int i = 1; i <= 14; ++i) {
    out.push_back("127.0.0." + std::to_string(i));
  }
  return out;
}

SshServer::SshServer(std::vector<std::string> addresses) : addresses_(std::move(addresses)) {}

SshServer::~SshServer() {
  try {
    stop();
  } catch (...) {
    // the process is ending; the namespace goes with it
  }
}

void SshServer::writeConfig() const {
  const fs::path etc = dir() / "etc";
  std::string config;
  for (const auto& address : addresses_) {
    config += "ListenAddress " + address + ":22\n";
  }
  config += "ListenAddress " + noSessionAddress() + ":22\n";
  config += "ListenAddress " + plainAddress() + ":22\n";
  config += "HostKey " + (etc / "host_ed25519").string() + "\n";
  config += "AuthorizedKeysFile " + (etc / "authorized_keys").string() + "\n";
  config += "PidFile none\n";
  // With prohibit-password root gets in by key alone. MaxStartups 100:30:200 begins to drop 30
  // percent of new connections at 100 unauthenticated ones and drops all at 200, which leaves room
  // for tests that connect in parallel.
  config += R"(StrictModes no
UsePAM no
PermitRootLogin prohibit-password
PubkeyAuthentication yes
PasswordAuthentication no
KbdInteractiveAuthentication no
MaxStartups 100:30:200
MaxSessions 100
UseDNS no
PrintMotd no
PrintLastLog no
PermitUserRC no
X11Forwarding no
AllowTcpForwarding no
LogLevel VERBOSE
)";
  // For each keyword the first value found wins, so the general forced
  // command comes last.
  // Logins work there, but every session channel is refused.
  config += "Match LocalAddress " + noSessionAddress() + "\n  MaxSessions 0\n";
  // A machine as it really is: the login shell runs the command, no script.
  config += "Match LocalAddress " + plainAddress() + "\n  ForceCommand none\n";
  // Only the plain address has set ForceCommand by this point, so all the others get the script.
  config += "Match all\n  ForceCommand " + (dir() / "dispatch.sh").string() + "\n";
  writeFile(etc / "sshd_config", config);
}

// Rewrites the whole file, with the fixture's own key first. sshd reads it at each login, so no
// restart is needed.
void SshServer::writeAuthorizedKeys() const {
  std::string lines = clientKey_.publicKey + "\n";
  for (const auto& key : extraKeys_) {
    lines += key + "\n";
  }
  writeFile(dir() / "etc" / "authorized_keys", lines);
}

void SshServer::makeHostKey() const {
  const fs::path key = dir() / "etc" / "host_ed25519";
  // ssh-keygen asks before it overwrites a key, and with /dev/null as its input nobody could
  // answer.
  fs::remove(key);
  fs::remove(key.string() + ".pub");
  fs::create_directories(key.parent_path());
  run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "mw-test-host", "-f",
       key.string()});
}

std::string SshServer::hostPublicKey() const {
  return readFile(dir() / "etc" / "host_ed25519.pub");
}

std::string SshServer::log() const {
  return readFile(dir() / "sshd.log");
}

void SshServer::start() {
  // Comes first because what follows takes port 22 and creates /run/sshd, which is meant for the
  // private namespaces.
  requirePrivateNamespaces("the sshd fixture");
  const std::lock_guard lock(mutex_);
  if (pid_ > 0) {
    return;
  }
  // Both keys outlive a stop, so after a restart clients still get in and still recognise the
  // host. rotateHostKeys relies on this too: it puts a new host key in place before it calls
  // start.
  if (clientKey_.privateKey.empty()) {
    clientKey_ = generateKey();
  }
  if (!fs::exists(dir() / "etc" / "host_ed25519")) {
    makeHostKey();
  }
  writeConfig();
  writeAuthorizedKeys();
  std::string dispatch = kDispatch;
  // 6 is the length of "@ROOT@", which stands in the script once.
  dispatch.replace(dispatch.find("@ROOT@"), 6, dir().string());
  writeFile(dir() / "dispatch.sh", dispatch, fs::perms::owner_all);
  fs::create_directories(dir() / "root");
  fs::permissions(dir() / "root", fs::perms::owner_all);
  fs::create_directories(dir() / "machines");
  // The privilege-separation directory sshd insists on.
  fs::create_directories("/run/sshd");

  // Everything the child needs is prepared here: after fork it only makes
  // system calls.
  const std::string config = (dir() / "etc" / "sshd_config").string();
  const std::string logPath = (dir() / "sshd.log").string();
  const std::string home = (dir() / "root").string();
  // -D keeps sshd in the foreground, so the pid returned by fork is the server itself and can be
  // signalled and reaped.
  std::vector<std::string> args = {kSshd, "-D", "-E", logPath, "-f", config};
  std::vector<char*> argv;
  for (auto& arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);
  std::string pathVar = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char* envp[] = {pathVar.data(), nullptr};
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (logFd < 0 || nullFd < 0) {
    throw std::runtime_error("cannot open sshd's log");
  }

  const pid_t pid = ::fork();
  if (pid < 0) {
    throw std::system_error(errno, std::generic_category(), "fork");
  }
  // The kernel sends the child SIGTERM when the thread that forked it ends, so a test program that
  // crashes leaves no server behind. The descriptors are set up first so that the message below
  // reaches the log, and the mounts are made private before the bind, so /root is covered for sshd
  // and its sessions alone.
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    // A private /root: the sessions' shells find no ~/.bashrc of the machine.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(home.c_str(), "/root", nullptr, MS_BIND, nullptr) != 0) {
      // An array rather than a pointer, so that sizeof gives the length; the 1 taken off is the
      // closing null byte.
      constexpr char message[] = "sshd fixture: cannot give sshd a private /root\n";
      [[maybe_unused]] auto n = ::write(STDERR_FILENO, message, sizeof message - 1);
      ::_exit(126);
    }
    ::execve(kSshd, argv.data(), envp);
    ::_exit(127);
  }
  ::close(logFd);
  ::close(nullFd);
  // Stored before the wait, so that a server which never answers can still be ended by stop or the
  // destructor.
  pid_ = pid;
  waitUntilAnswering();
}

void SshServer::waitUntilAnswering() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  std::vector<std::string> waiting = addresses_;
  waiting.push_back(noSessionAddress());
  waiting.push_back(plainAddress());
  while (!waiting.empty()) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child is reaped, so its pid may be reused; forgetting it keeps stop from signalling a
      // stranger.
      pid_ = -1;
      // This is the raw wait status, where an exit code of 255 shows as 65280 (255 times 256).
      throw std::runtime_error("sshd ended during start-up (status " + std::to_string(status) +
                               "):\n" + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("sshd does not answer on " + waiting.front() + ":22:\n" + log());
    }
    if (answers(waiting.back(), std::chrono::milliseconds(200))) {
      // Each address has to answer just once, and the default set makes 16 of them: 14 machines
      // and the two special ones.
      waiting.pop_back();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

void SshServer::stop() {
  const std::lock_guard lock(mutex_);
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  // Waiting for the end of sshd frees its listening sockets, which a following start binds again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Takes no lock of its own, since stop and start each take it.
void SshServer::rotateHostKeys() {
  const std::string before = hostPublicKey();
  stop();
  makeHostKey();
  // An unchanged key would let a test of changed host keys pass without testing anything.
  if (hostPublicKey() == before) {
    throw std::runtime_error("ssh-keygen made the same host key twice");
  }
  start();
}

// Packets to this address are dropped, so a client gets no reply and runs into its time limit,
// whereas a closed port would refuse it at once.
std::string SshServer::unansweredAddress() {
  requirePrivateNamespaces("the unanswered address");
  std::string address = "127.0.0.201";
  const std::lock_guard lock(mutex_);
  // The rule is added once, as nft would append a second copy on each call. If a step fails the
  // flag stays false and the next call repeats all three; adding a table or chain that exists is
  // no error.
  if (!dropping_) {
    // Only inside this process's own network namespace: the rule vanishes
    // with it and never touches the machine's firewall.
    run({"/usr/sbin/nft", "add", "table", "inet", "mw_fixture"});
    // No policy is given, so the chain accepts by default and traffic to the other addresses
    // passes.
    run({"/usr/sbin/nft", "add", "chain", "inet", "mw_fixture", "input", "{", "type", "filter",
         "hook", "input", "priority", "0", ";", "}"});
    run({"/usr/sbin/nft", "add", "rule", "inet", "mw_fixture", "input", "ip", "daddr", address,
         "drop"});
    dropping_ = true;
  }
  return address;
}

void SshServer::authorize(const std::string& publicKeyLine) {
  const std::lock_guard lock(mutex_);
  extraKeys_.push_back(publicKeyLine);
  writeAuthorizedKeys();
}

void SshServer::revokeExtraKeys() {
  const std::lock_guard lock(mutex_);
  // The fixture's own client key is kept apart from this list and stays valid.
  extraKeys_.clear();
  writeAuthorizedKeys();
}

// Gives a pair of address and command one number for as long as it is known, so scripting it again
// replaces the rule instead of adding a rival. Number 7 becomes the base name "000007".
fs::path SshServer::ruleBase(const std::string& address, const std::string& command) {
  const auto key = std::make_pair(address, command);
  auto it = rules_.find(key);
  if (it == rules_.end()) {
    it = rules_.emplace(key, nextRule_++).first;
  }
  char name[16];
  std::snprintf(name, sizeof name, "%06d", it->second);
  const fs::path base = dir() / "machines" / address / "rules" / name;
  // The old reply has to go, above all .sh: the script prefers it, so a shell rule would win over
  // a fixed reply set later.
  for (const char* ext : {".sh", ".out", ".err", ".code"}) {
    fs::remove(base.string() + ext);
  }
  return base;
}

void SshServer::script(const std::string& address, const std::string& command, const Reply& reply) {
  // An exit status has eight bits, so 256 would reach the client as 0.
  if (reply.exitCode < 0 || reply.exitCode > 255) {
    throw std::invalid_argument("exit status out of range");
  }
  const std::lock_guard lock(mutex_);
  const fs::path base = ruleBase(address, command);
  writeFile(base.string() + ".out", reply.out);
  writeFile(base.string() + ".err", reply.err);
  writeFile(base.string() + ".code", std::to_string(reply.exitCode));
  // Written last because the script searches for .cmd files: a new rule becomes visible once its
  // reply is complete.
  writeFile(base.string() + ".cmd", command);
}

void SshServer::scriptShell(const std::string& address, const std::string& command,
                            const std::string& body) {
  const std::lock_guard lock(mutex_);
  const fs::path base = ruleBase(address, command);
  // The body replaces the dispatch script through exec, so its own output and exit status reach
  // the client.
  writeFile(base.string() + ".sh", body);
  writeFile(base.string() + ".cmd", command);
}

// The file's existence is the whole flag. With it an unscripted command ends with status 127;
// without it the command really runs under bash.
void SshServer::setStrict(const std::string& address, bool strict) {
  const std::lock_guard lock(mutex_);
  const fs::path flag = dir() / "machines" / address / "strict";
  if (strict) {
    writeFile(flag, "");
  } else {
    fs::remove(flag);
  }
}

// Once this folder exists, shell rules and unscripted commands start in it. Fixed replies do not
// use it, and reset removes it.
fs::path SshServer::home(const std::string& address) {
  const std::lock_guard lock(mutex_);
  const fs::path path = dir() / "machines" / address / "home";
  fs::create_directories(path);
  return path;
}

// A record is the address, a tab, the command and a null byte, which leaves commands free to
// contain line feeds. Commands sent to the plain address bypass the script and are not listed.
std::vector<std::pair<std::string, std::string>> SshServer::calls() const {
  const std::string text = readFile(dir() / "calls");
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    if (end == std::string::npos) {
      break;  // a record still being written
    }
    const std::string record = text.substr(start, end - start);
    // The first tab ends the address, so later ones stay part of the command.
    const auto tab = record.find('\t');
    out.emplace_back(record.substr(0, tab), tab == std::string::npos ? "" : record.substr(tab + 1));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> SshServer::calls(const std::string& address) const {
  std::vector<std::string> out;
  for (auto& [where, command] : calls()) {
    if (where == address) {
      out.push_back(std::move(command));
    }
  }
  return out;
}

// Forgets rules, strict flags, home folders and recorded calls, but leaves the server, its keys
// and the dropped address alone. Rule numbers go on counting, so a pair scripted again gets a new
// one.
void SshServer::reset() {
  const std::lock_guard lock(mutex_);
  fs::remove_all(dir() / "machines");
  fs::create_directories(dir() / "machines");
  fs::remove(dir() / "calls");
  rules_.clear();
}

}  // namespace mw::test
