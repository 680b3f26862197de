// The check of a downloaded client configuration, before wg-quick runs it as
// root on the client machine.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meshward/client_config.hpp"

namespace mw::meshward {
namespace {

constexpr const char* kServerForm =
    "[Interface]\n"
    "Address = 10.101.255.254/32,fd00::fffe/128\n"
    "PrivateKey = cPnbAPbDbNe3Ypq0gZ4lN7Nh5B6Yz0XQ2Wq3hXgV0mE=\n"
    "MTU = 1420\n"
    "\n"
    "[Peer]\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "AllowedIPs = 10.101.0.0/16,fd00::/64\n"
    "Endpoint = 198.18.0.14:51821\n"
    "PersistentKeepalive = 20\n";

TEST(ClientConfig, WhatWireGuardAndWgQuickDefineIsAccepted) {
  const std::vector<std::pair<const char*, std::string>> accepted = {
      {"the server's own form", kServerForm},
      {"every other key of both sections",
       "[Interface]\nListenPort = 51820\nFwMark = 0x1\nDNS = 1.1.1.1\nTable = off\n"
       "SaveConfig = false\n[Peer]\nPresharedKey = AAAA\n"},
      {"comments, blanks and line ends of another system",
       "# made by the server\r\n[Interface] # the client\r\n  PrivateKey=abc  \r\n\t\r\n"},
      {"keys and sections in any case, as wg and wg-quick read them",
       "[INTERFACE]\nprivatekey = a\n[peer]\nALLOWEDIPS = 0.0.0.0/0\n"},
      {"a hook word inside a comment", "[Interface]\nMTU = 1420 # no PostUp here\n"},
      {"a hook word as a value", "[Peer]\nEndpoint = postup.example:51820\n"},
      {"an empty file", ""},
  };
  for (const auto& [why, text] : accepted) {
    SCOPED_TRACE(why);
    const auto checked = checkClientConfig(text);
    EXPECT_TRUE(checked.has_value()) << checked.error().text;
  }
}

TEST(ClientConfig, HooksAndAnythingUnknownAreRefusedByName) {
  struct Row {
    const char* why;
    std::string text;
    std::string error;
  };
  const std::string prefix = "the client configuration is refused: ";
  const std::vector<Row> rows = {
      {"PostUp after valid lines", std::string(kServerForm) + "PostUp = touch /pwned\n",
       "key PostUp would run a command as root on the client (line 11)"},
      {"PreUp", "[Interface]\nPreUp = id\n",
       "key PreUp would run a command as root on the client (line 2)"},
      {"PreDown", "[Interface]\nPreDown=id\n",
       "key PreDown would run a command as root on the client (line 2)"},
      {"PostDown in a peer section", "[Peer]\nPostDown = id\n",
       "key PostDown would run a command as root on the client (line 2)"},
      {"a hook in another case", "[Interface]\npostup = id\n",
       "key postup would run a command as root on the client (line 2)"},
      {"a hook with blanks inside its name, which wg ignores", "[Interface]\nPost Up = id\n",
       "key PostUp would run a command as root on the client (line 2)"},
      {"an unknown key", "[Interface]\nPrivateKey = a\nExec = id\n",
       "unknown key Exec in [Interface] (line 3)"},
      {"a peer key in the interface section", "[Interface]\nEndpoint = 1.2.3.4:1\n",
       "unknown key Endpoint in [Interface] (line 2)"},
      {"an interface key in a peer section", "[Peer]\nAddress = 10.0.0.1/32\n",
       "unknown key Address in [Peer] (line 2)"},
      {"an unknown section", "[Interface]\n[Script]\n", "unknown section [Script] (line 2)"},
      {"a key before any section", "PrivateKey = a\n",
       "key PrivateKey outside of any section (line 1)"},
      {"a line without a value", "[Interface]\nrm -rf /\n",
       "a line that is not key = value (line 2)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const auto checked = checkClientConfig(row.text);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().text, prefix + row.error);
  }
}

}  // namespace
}  // namespace mw::meshward
