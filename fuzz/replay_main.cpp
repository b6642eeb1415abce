// Replays inputs through a fuzzing harness without libFuzzer, so that every build (the compilers
// without libFuzzer too) runs the seed corpora as tests. Arguments: folders of inputs or single
// input files. Each input is handed over in a buffer of exactly its size, as libFuzzer does, so
// that a sanitizer sees a read past its end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

bool ReplayFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::unique_ptr<uint8_t[]> input(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), input.get());
  LLVMFuzzerTestOneInput(input.get(), bytes.size());
  return true;
}

}  // namespace

int main(int argumentCount, char** arguments) {
  if (argumentCount < 2) {
    std::fprintf(stderr, "usage: %s folder-or-file...\n", arguments[0]);
    return 2;
  }
  // Harnesses may change the current directory: every input is found first.
  std::vector<std::vector<std::filesystem::path>> folders;
  for (int i = 1; i < argumentCount; ++i) {
    std::error_code error;
    std::filesystem::path given = std::filesystem::absolute(arguments[i], error);
    std::vector<std::filesystem::path> inputs;
    if (std::filesystem::is_directory(given, error)) {
      for (const auto& entry : std::filesystem::directory_iterator(given, error))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
      std::sort(inputs.begin(), inputs.end());
    } else {
      inputs.push_back(given);
    }
    if (inputs.empty()) {
      std::fprintf(stderr, "replay: no inputs in %s\n", arguments[i]);
      return 1;
    }
    folders.push_back(std::move(inputs));
  }
  size_t replayed = 0;
  for (const auto& inputs : folders) {
    for (const auto& input : inputs) {
      if (!ReplayFile(input)) return 1;
      ++replayed;
    }
  }
  std::printf("replayed %zu inputs\n", replayed);
  return 0;
}
