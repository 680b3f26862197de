#pragma once
// The machine side of the external client: the droplet "extclient" gets the
// downloaded WireGuard configuration and brings its tunnel up, and later
// takes it down again.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "log/error.hpp"
#include "meshward/extclients.hpp"
#include "remote/runner.hpp"

namespace mw::scenarios {

// The external client machine's name, as the suspects record names it.
inline constexpr std::string_view kExtClientMachine = "extclient";

// Told the external client machine's address as soon as it is known.
using AddressFound = std::function<void(const std::string&)>;

// Where the external client's downloaded configuration is kept locally.
inline constexpr std::string_view ExtClientConfigPath = meshward::kExtClientConfigPath;

// Copies the downloaded configuration (its bytes, as they were stored) into
// /etc/wireguard on the external client machine and runs "wg-quick up
// meshward" there. Stops at the first failing step; wg-quick ending with a
// non-zero status is a failure too. Gives the machine's address.
std::expected<std::string, Error> StartExtClient(const config::Config& config,
                                                 remote::Runner& runner, const remote::Upload& file,
                                                 const AddressFound& found = nullptr);

// The upload of a configuration stored owner-only at localPath: its base
// name, mode 0600 and the bytes.
remote::Upload configUpload(std::string_view localPath, std::string content);

// Runs "wg-quick down meshward" and removes the configuration on the
// external client machine. A machine that cannot be found, has no public
// IPv4 address or cannot be reached is an error, and so is "wg-quick down"
// failing unless "ip link show meshward" then says the interface does not
// exist (a tunnel that is already down is fine; the interface still there,
// an SSH error or any other answer is not). A failed removal of the file is
// a warning.
std::expected<void, Error> RestoreExtClient(const config::Config& config, remote::Runner& runner,
                                            const AddressFound& found = nullptr);

}  // namespace mw::scenarios
