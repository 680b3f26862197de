#include "lab/secrets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "config/config.hpp"
#include "lab/process.hpp"

namespace mw::lab {

std::expected<void, Error> makeKeys(const Lab& lab) {
  if (auto made = makeDir(lab.path("ssh"), 0700); !made) {
    return made;
  }
  for (const auto& path : {lab.keyPath(), lab.hostKeyPath()}) {
    if (auto made = checkCommand(
            {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "meshward-lab", "-f", path});
        !made) {
      return std::unexpected(made.error());
    }
  }
  auto pub = config::readFile(lab.keyPath() + ".pub");
  if (!pub) {
    return std::unexpected(pub.error());
  }
  if (auto written = writeSecret(lab.authorizedKeysPath(), *pub); !written) {
    return written;
  }
  for (const auto& [path, bytes] :
       {std::pair{lab.masterKeyPath(), 24}, {lab.tokenPath(), 32}, {lab.controlTokenPath(), 24}}) {
    if (auto written = writeSecret(path, randomHex(static_cast<std::size_t>(bytes)) + "\n");
        !written) {
      return written;
    }
  }
  return {};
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
