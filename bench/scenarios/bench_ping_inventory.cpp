// The inventory step of `ping` at 100 and 1,000 hosts, as the server's
// substitute (in its own process) answers it: the node and host lists
// decoded and paired (GetWardagent's work), the address labels (getMap),
// the address list (GetMeshAddresses); with the calls to the server and
// without them (the answers already in memory).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "http/client.hpp"
#include "mesh_server.hpp"
#include "meshward/addresses.hpp"
#include "meshward/api.hpp"
#include "meshward/inventory.hpp"
#include "models/codec.hpp"
#include "scenarios/ping.hpp"

namespace {

namespace fs = std::filesystem;
using mw::models::ApiHost;
using mw::models::ApiNode;

// The server of one size and its two answers, kept for the whole process.
struct Mesh {
  std::unique_ptr<mw::bench::MeshServer> server;
  std::string nodesJson;
  std::string hostsJson;
  std::string error;  // why there is no server or answer
};

std::string fetch(const std::string& url, std::string& error) {
  mw::http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", std::string("Bearer ") + mw::bench::kMasterKey}};
  auto response = mw::http::perform(request);
  if (!response || response->status != 200) {
    error = "GET " + url + " failed";
    return {};
  }
  return std::move(response->body);
}

const Mesh& mesh(std::size_t hosts) {
  static std::map<std::size_t, Mesh> meshes;
  auto [it, fresh] = meshes.try_emplace(hosts);
  Mesh& m = it->second;
  if (!fresh) {
    return m;
  }
  // The seed's folder; the server has read it once it listens.
  const fs::path folder =
      fs::temp_directory_path() /
      ("meshward-inventory-" + std::to_string(::getpid()) + "-" + std::to_string(hosts));
  fs::create_directories(folder);
  auto server = mw::bench::MeshServer::start(folder, hosts);
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  if (!server) {
    m.error = server.error().text;
    return m;
  }
  m.server = std::make_unique<mw::bench::MeshServer>(std::move(*server));
  m.nodesJson = fetch(m.server->url() + "/api/nodes", m.error);
  m.hostsJson = fetch(m.server->url() + "/api/hosts", m.error);
  return m;
}

// Points the request core at the mesh's server; false (and the benchmark
// skipped) when there is none.
bool ready(benchmark::State& state, const Mesh& m) {
  if (!m.error.empty()) {
    state.SkipWithError(m.error.c_str());
    return false;
  }
  mw::meshward::SetCxt(m.server->url(), mw::bench::kMasterKey);
  return true;
}

// The two server answers decoded and paired: what GetWardagent does once
// they arrived.
void BM_DecodeAndPair(benchmark::State& state) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  const Mesh& m = mesh(hosts);
  if (!ready(state, m)) {
    return;
  }
  for (auto _ : state) {
    const auto nodes = mw::models::decode<std::vector<ApiNode>>(m.nodesJson);
    const auto decoded = mw::models::decode<std::vector<ApiHost>>(m.hostsJson);
    auto inventory = mw::meshward::pairInventory(mw::bench::kNetwork, *nodes, *decoded);
    if (inventory.size() != hosts) {
      state.SkipWithError("the inventory does not hold every host");
      return;
    }
    benchmark::DoNotOptimize(inventory);
  }
  state.counters["bytes"] = static_cast<double>(m.nodesJson.size() + m.hostsJson.size());
}

// ping's labels of the paired inventory: every address to its host's name.
void BM_Labels(benchmark::State& state) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  const Mesh& m = mesh(hosts);
  if (!ready(state, m)) {
    return;
  }
  const auto nodes = mw::models::decode<std::vector<ApiNode>>(m.nodesJson);
  const auto decoded = mw::models::decode<std::vector<ApiHost>>(m.hostsJson);
  const auto inventory = mw::meshward::pairInventory(mw::bench::kNetwork, *nodes, *decoded);
  for (auto _ : state) {
    auto labels = mw::scenarios::getMap(inventory);
    if (labels.size() != hosts) {
      state.SkipWithError("not every address has a label");
      return;
    }
    benchmark::DoNotOptimize(labels);
  }
}

// The whole of GetWardagent: both calls to the server, decoding, pairing.
void BM_GetWardagent(benchmark::State& state) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  const Mesh& m = mesh(hosts);
  if (!ready(state, m)) {
    return;
  }
  for (auto _ : state) {
    auto inventory = mw::meshward::GetWardagent(mw::bench::kNetwork);
    if (!inventory || inventory->size() != hosts) {
      state.SkipWithError("GetWardagent did not give every host");
      return;
    }
    benchmark::DoNotOptimize(inventory);
  }
}

// ping's second call: the network's address list.
void BM_GetMeshAddresses(benchmark::State& state) {
  const auto hosts = static_cast<std::size_t>(state.range(0));
  const Mesh& m = mesh(hosts);
  if (!ready(state, m)) {
    return;
  }
  for (auto _ : state) {
    auto list = mw::meshward::GetMeshAddresses(mw::bench::kNetwork);
    if (!list || list->addresses.size() != hosts) {
      state.SkipWithError("GetMeshAddresses did not give every address");
      return;
    }
    benchmark::DoNotOptimize(list);
  }
}

}  // namespace

BENCHMARK(BM_DecodeAndPair)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Labels)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetWardagent)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeshAddresses)->Arg(100)->Arg(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
