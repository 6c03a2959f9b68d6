// Micro-benchmarks of the work every request and notification repeats: the
// splitting of manager commands, the JSON text of a resource value, the
// proof of a pairing key and the address of the manager's own socket.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/Crypto.h"
#include "platform/Socket.h"
#include "tether/Json.h"
#include "tether/ManagerCommands.h"
#include "tether/ResourceValue.h"
#include "tether/Split.h"

namespace {

void BM_SplitManagerCommand(benchmark::State& AState) {
  const std::string command = tether::NotificationCommand("{8F1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}", "NOT_UPDRES",
                                                          "SNumber#**#{\"ResType\":1,\"Value\":42}");
  for (auto _ : AState) benchmark::DoNotOptimize(tether::SplitText(command, "|\n"));
}
BENCHMARK(BM_SplitManagerCommand);

void BM_ResourceValueJson(benchmark::State& AState) {
  const tether::TResourceValue value(42);
  for (auto _ : AState) benchmark::DoNotOptimize(tether::ResourceToJson(tether::TRemoteResourceType::Data, value));
}
BENCHMARK(BM_ResourceValueJson);

void BM_Sha1Hex(benchmark::State& AState) {
  const std::string text = "{8F1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9}abcdefghij";
  for (auto _ : AState) benchmark::DoNotOptimize(platform::sha1_hex(text));
}
BENCHMARK(BM_Sha1Hex);

void BM_ResolveLocalhost(benchmark::State& AState) {
  for (auto _ : AState) benchmark::DoNotOptimize(platform::resolve_ipv4("localhost", 2020, "bench"));
}
BENCHMARK(BM_ResolveLocalhost);

}  // namespace

BENCHMARK_MAIN();
