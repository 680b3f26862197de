// The inventory of a large server: decoding the node and host lists and
// pairing each node with its host. Pairing indexes the hosts by ID, so its
// cost grows with the list sizes, not with their product; the linear-search
// variant is here for comparison.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "meshward/inventory.hpp"
#include "models/codec.hpp"

namespace {

using mw::models::ApiHost;
using mw::models::ApiNode;

struct Inventory {
  std::string nodesJson;
  std::string hostsJson;
  std::vector<ApiNode> nodes;
  std::vector<ApiHost> hosts;
};

// n hosts with one node each, every other node in "harbor"; hosts listed in
// a shuffled order so that look-ups do not follow the node order.
Inventory makeInventory(int n) {
  Inventory inv;
  std::mt19937 random(42);
  for (int i = 0; i < n; ++i) {
    ApiHost host;
    host.ID = fmt::format("3f1c9a52-7d0e-4b8a-9c61-{:012}", i);
    host.Name = fmt::format("machine-{}", i);
    host.Version = "v0.30.0";
    host.OS = "linux";
    host.ListenPort = 51821;
    host.MTU = 1420;
    host.EndpointIP = fmt::format("198.18.{}.{}", i / 250, i % 250 + 1);
    host.PublicKey = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
    host.MacAddress = "02:42:ac:11:00:02";
    host.DefaultInterface = "eth0";
    host.Interfaces = std::vector<mw::models::Iface>{
        {"eth0", {"198.18.0.1", std::vector<std::uint8_t>{255, 255, 255, 0}}, "198.18.0.1/24"}};
    host.Nodes = std::vector<std::string>{fmt::format("node-{}", i)};
    inv.hosts.push_back(std::move(host));

    ApiNode node;
    node.ID = fmt::format("node-{}", i);
    node.HostID = fmt::format("3f1c9a52-7d0e-4b8a-9c61-{:012}", i);
    node.Network = i % 2 == 0 ? "harbor" : "harbor4";
    node.Address = fmt::format("10.101.{}.{}/16", i / 250, i % 250 + 1);
    node.Address6 = fmt::format("fd00::{:x}/64", i + 1);
    node.NetworkRange = "10.101.0.0/16";
    node.NetworkRange6 = "fd00::/64";
    node.PersistentKeepalive = 20;
    node.LastModified = 1700000000 + i;
    node.AllowedIPs = std::vector<std::string>{};
    node.Connected = true;
    inv.nodes.push_back(std::move(node));
  }
  std::shuffle(inv.hosts.begin(), inv.hosts.end(), random);
  inv.nodesJson = *mw::models::encode(inv.nodes);
  inv.hostsJson = *mw::models::encode(inv.hosts);
  return inv;
}

const Inventory& inventory(int n) {
  static std::map<int, Inventory> cache;
  auto it = cache.find(n);
  if (it == cache.end()) {
    it = cache.emplace(n, makeInventory(n)).first;
  }
  return it->second;
}

void BM_DecodeNodes(benchmark::State& state) {
  const auto& inv = inventory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto nodes = mw::models::decode<std::vector<ApiNode>>(inv.nodesJson);
    benchmark::DoNotOptimize(nodes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inv.nodesJson.size()));
}

void BM_DecodeHosts(benchmark::State& state) {
  const auto& inv = inventory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hosts = mw::models::decode<std::vector<ApiHost>>(inv.hostsJson);
    benchmark::DoNotOptimize(hosts);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(inv.hostsJson.size()));
}

void BM_PairInventory(benchmark::State& state) {
  const auto& inv = inventory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto paired = mw::meshward::pairInventory("harbor", inv.nodes, inv.hosts);
    benchmark::DoNotOptimize(paired);
  }
  state.SetComplexityN(state.range(0));
}

// What GetWardagent's pairing would cost with a walk of the host list per node.
void BM_PairByLinearSearch(benchmark::State& state) {
  const auto& inv = inventory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<mw::meshward::Wardagent> paired;
    for (const auto& node : inv.nodes) {
      if (node.Network != "harbor") {
        continue;
      }
      const auto host = std::find_if(inv.hosts.begin(), inv.hosts.end(),
                                     [&node](const ApiHost& h) { return h.ID == node.HostID; });
      if (host != inv.hosts.end()) {
        paired.push_back({*host, node});
      }
    }
    benchmark::DoNotOptimize(paired);
  }
  state.SetComplexityN(state.range(0));
}

// The whole inventory step after the two answers arrived: decode both, pair.
void BM_DecodeAndPair(benchmark::State& state) {
  const auto& inv = inventory(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto nodes = mw::models::decode<std::vector<ApiNode>>(inv.nodesJson);
    const auto hosts = mw::models::decode<std::vector<ApiHost>>(inv.hostsJson);
    auto paired = mw::meshward::pairInventory("harbor", *nodes, *hosts);
    benchmark::DoNotOptimize(paired);
  }
}

}  // namespace

BENCHMARK(BM_DecodeNodes)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeHosts)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairInventory)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_PairByLinearSearch)
    ->Arg(1250)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNSquared);
BENCHMARK(BM_DecodeAndPair)->Arg(10000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
