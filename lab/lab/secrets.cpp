#include "lab/secrets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "lab/process.hpp"

namespace mw::lab {
namespace {

// A fresh root-only folder inside the lab's, made through its handle, where
// ssh-keygen (which takes a path) writes one key pair; removed with what is
// left in it when done.
class KeygenFolder {
 public:
  explicit KeygenFolder(const LabDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  KeygenFolder(const KeygenFolder&) = delete;
  KeygenFolder& operator=(const KeygenFolder&) = delete;
  ~KeygenFolder() {
    (void)dir_.remove(key());
    (void)dir_.remove(key() + ".pub");
    (void)dir_.remove(name_);
  }
  [[nodiscard]] std::string key() const { return name_ + "/key"; }

 private:
  const LabDir& dir_;
  std::string name_;
};

// Has ssh-keygen make a key pair in a fresh folder, then reads it back
// through the lab's handle and writes it at name (and name.pub): were the
// folder's path swapped meanwhile, the key would not be found, and nothing
// ssh-keygen wrote elsewhere is ever used. Returns the public key.
std::expected<std::string, Error> makeKeyPair(const LabDir& dir, const std::string& name,
                                              const std::string& comment = "meshward-lab") {
  auto temp = dir.makeTempDir(kSshDir, ".keygen-");
  if (!temp) {
    return std::unexpected(temp.error());
  }
  const KeygenFolder folder(dir, *temp);
  if (auto made = checkCommand({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                dir.pathOf(folder.key())});
      !made) {
    return std::unexpected(made.error());
  }
  auto privateKey = dir.readFile(folder.key());
  auto publicKey = dir.readFile(folder.key() + ".pub");
  for (const auto* read : {&privateKey, &publicKey}) {
    if (!*read) {
      return std::unexpected(read->error());
    }
  }
  if (auto written = dir.writeSecret(name, *privateKey); !written) {
    return std::unexpected(written.error());
  }
  if (auto written = dir.writeFile(name + ".pub", *publicKey, 0644); !written) {
    return std::unexpected(written.error());
  }
  return *publicKey;
}

}  // namespace

std::expected<void, Error> makeKeys(const LabDir& dir) {
  if (auto made = dir.makeDir(kSshDir, 0700); !made) {
    return made;
  }
  auto pub = makeKeyPair(dir, kKeyFile);
  if (!pub) {
    return std::unexpected(pub.error());
  }
  if (auto written = dir.writeSecret(kAuthorizedKeysFile, *pub); !written) {
    return written;
  }
  for (const auto& [name, bytes] : {std::pair<std::string_view, int>{kMasterKeyFile, 24},
                                    {kTokenFile, 32},
                                    {kControlTokenFile, 24}}) {
    if (auto written = dir.writeSecret(name, randomHex(static_cast<std::size_t>(bytes)) + "\n");
        !written) {
      return written;
    }
  }
  return {};
}

std::expected<void, Error> makeHostKeys(const LabDir& dir, const Lab& lab) {
  std::string known;
  for (const auto& m : lab.machines) {
    if (m.role == Role::Internet) {
      continue;  // no sshd there
    }
    auto pub = makeKeyPair(dir, hostKeyFile(m), "meshward-lab " + m.name);
    if (!pub) {
      return std::unexpected(pub.error());
    }
    known += knownHostsLine(m.address, *pub);
  }
  return dir.writeSecret(kKnownHostsFile, known);
}

std::string knownHostsLine(const std::string& address, const std::string& publicKeyLine) {
  std::istringstream words(publicKeyLine);
  std::string type;
  std::string key;
  words >> type >> key;
  return address + " " + type + " " + key + "\n";
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  std::size_t got = 0;
  while (fd >= 0 && got < bytes) {
    const ssize_t n = read(fd, raw.data() + got, bytes - got);
    if (n <= 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) {
    close(fd);
  }
  if (got < bytes) {
    throw std::runtime_error("cannot read /dev/urandom");
  }
  std::string out;
  for (const unsigned char c : raw) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

}  // namespace mw::lab
