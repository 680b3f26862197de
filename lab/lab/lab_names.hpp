#pragma once
// The names a lab gives what it makes on the host, all derived from the
// lab's own name, so that several labs run side by side and each command
// touches only its own lab's.
//
// The default lab (no name) keeps the names a single lab always had:
// namespaces "mwlab-MACHINE", the bridge "mwlab0", host-side links "mwlvN",
// the table "inet mwlab", 198.18.0.0/24 and the folder /run/meshward-lab.
// A lab named NAME (1 to 8 lowercase letters and digits, starting with a
// letter) has namespaces "mw-NAME-MACHINE", the bridge "mw-NAME", links
// "mw-NAME-N", the table "inet mw_NAME" and the folder /run/meshward-lab-NAME.
// A name never holds "-", so no lab's names begin with another lab's.
//
// Addresses: each lab has a /24 of 198.18.0.0/15, its block. The default lab
// has block 0 (198.18.0.0/24); a named lab takes the lowest block from 1 up
// that no address of the host's is in when it comes up, and keeps it in its
// description. The block also numbers the lab among the host's labs.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "log/error.hpp"

namespace mw::lab {

// Characters a lab's name may have: its longest host link, "mw-NAME-252",
// must fit an interface name (15 characters).
inline constexpr std::size_t kMaxLabNameLength = 8;
// The blocks (/24s) of 198.18.0.0/15.
inline constexpr int kBlocks = 512;

// Refuses a name that is not 1 to 8 lowercase letters and digits starting
// with a letter. The empty name is the default lab's.
std::expected<void, Error> checkLabName(std::string_view name);

// How messages name the lab: "lab NAME", or "the default lab".
std::string labTitle(std::string_view lab);

std::string namespaceName(std::string_view lab, std::string_view machine);
std::string bridgeName(std::string_view lab);
std::string hostLinkName(std::string_view lab, int index);
// The host's nftables table (family inet) that isolates the lab.
std::string nftTableName(std::string_view lab);
// The lab's folder unless --dir or MESHWARD_LAB_DIR names another.
std::string defaultLabDir(std::string_view lab);
// The file whose lock a command holds while it changes the lab.
std::string labLockPath(std::string_view lab);

// Whether a network namespace, or a link of the host's, is the lab's.
bool labOwnsNamespace(std::string_view lab, std::string_view netns);
bool labOwnsLink(std::string_view lab, std::string_view link);

// An address of the block: "198.18.0.1" for block 0, host 1; "198.19.2.10"
// for block 258, host 10.
std::string blockAddress(int block, int host);
// The block of an IPv4 address in 198.18.0.0/15, or -1.
int blockOf(std::string_view address);
// The lowest block from 1 up that none of the addresses is in (the host's,
// "198.18.1.1" or "198.18.1.1/24").
std::expected<int, Error> freeBlock(const std::vector<std::string>& hostAddresses);

}  // namespace mw::lab
