// Runs a fuzz target's inputs once each, without libFuzzer: every file of
// the folders (and every file) named on the command line, in name order.
// The normal build replays the seed corpus and every kept finding this way,
// so a fixed finding stays fixed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path& APath) {
  std::vector<std::filesystem::path> inputs;
  if (std::filesystem::is_directory(APath)) {
    for (const auto& entry : std::filesystem::directory_iterator(APath))
      if (entry.is_regular_file() && entry.path().filename().string().front() != '.') inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
  } else if (std::filesystem::is_regular_file(APath)) {
    inputs.push_back(APath);
  }
  return inputs;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t replayed = 0;
  for (int i = 1; i < argc; ++i) {
    for (const std::filesystem::path& input : InputsOf(argv[i])) {
      std::ifstream file(input, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
      std::printf("replaying %s\n", input.string().c_str());
      std::fflush(stdout);
      LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
      ++replayed;
    }
  }
  if (replayed == 0) {
    std::fprintf(stderr, "no input found to replay\n");
    return 1;
  }
  std::printf("%zu inputs replayed\n", replayed);
  return 0;
}
