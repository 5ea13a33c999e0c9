// The ctest driver of a fuzz target: runs every file of the directories given (the checked-in
// corpus and crash reproducers) once as it is, then again with allocations failing, at up to
// kFailurePoints allocations spread over the run. A file whose name starts with "alloc-" is a
// reproducer of the forced-failure mode: its first two bytes choose the failing allocation.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/harness.h"

namespace {

constexpr std::uint64_t kFailurePoints = 48;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(argv[i], ec)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  std::uint64_t failures = 0;
  for (const auto& f : files) {
    const std::string data = read_file(f);
    if (f.filename().string().starts_with("alloc-")) {
      torvel::fuzz::run_one_failing(data);
      ++failures;
      continue;
    }
    torvel::fuzz::run_one(data);
    const std::uint64_t n = torvel::fuzz::count_run(data);
    const std::uint64_t points = std::min(n, kFailurePoints);
    for (std::uint64_t k = 0; k < points; ++k) {
      const std::uint64_t index = points < 2 ? 0 : k * (n - 1) / (points - 1);
      torvel::fuzz::run_with_failure(data, index);
    }
    failures += points;
  }
  std::printf("%zu inputs replayed, %llu with an allocation failing\n", files.size(),
              static_cast<unsigned long long>(failures));
  return 0;
}
