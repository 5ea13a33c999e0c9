/*
 * Drives a fuzz target: each input from the engine becomes one run of target_body in an emptied
 * scratch directory. In the forced-failure mode the first two bytes of the input choose which
 * allocation fails and the rest is the body's input. The file helpers suspend allocation faults
 * while they work, so they neither fail by force nor shift the numbering of the body's own
 * allocations. A broken check ends in fail(), which aborts the process so that the engine sees a
 * crash.
 */
#include "support/harness.h"

#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace torvel::fuzz {
namespace {

Failure g_last = Failure::None;
std::int64_t g_failing = -1;  // the allocation made to fail in this run, if any

std::string make_scratch_dir() {
  NoAllocationFaults quiet;
  const char* base = std::getenv("TORVEL_TEST_TMP");
  // An empty variable counts as unset.
  std::filesystem::path root = base != nullptr && *base != '\0' ? std::filesystem::path(base)
                                                                : std::filesystem::temp_directory_path();
  std::filesystem::create_directories(root);
  std::string pattern = (root / "torvel-fuzz-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and pattern holds
  // the real path afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) fail("cannot create the scratch directory");
  // Removed at exit through a copy that static destruction does not reach first.
  static const std::string* const at_exit = new std::string(pattern);
  // Uses the error_code form because an exception leaving an exit handler would terminate the
  // process.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(*at_exit, ec);
  });
  return pattern;
}

// Empties the directory but keeps it, since scratch_dir() hands out the same path for the whole
// process.
void clear_scratch() {
  NoAllocationFaults quiet;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    std::filesystem::remove_all(e.path(), ec);
  }
}

// Runs the body; its own allocations (outside guarded calls) may fail too in the
// forced-failure mode, which ends the run as MemoryError would end the Python call.
void run_body(std::string_view input, bool forced) {
  try {
    // Only bad_alloc is caught here; any other exception leaves the run.
    target_body(input);
  } catch (const std::bad_alloc&) {
    if (!forced) fail("out of memory outside a guarded call");
  }
}

}  // namespace

void fail(std::string_view what) {
  // Disarms first so that reporting cannot itself hit the forced failure. The abort below skips
  // exit handlers, so the scratch directory stays behind with the files of the failing run.
  stop_allocation_faults();
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (g_failing >= 0) std::fprintf(stderr, "(with allocation %lld failing)\n", static_cast<long long>(g_failing));
  std::abort();
}

Failure last_failure() { return g_last; }
void set_last_failure(Failure f) { g_last = f; }

bool failure_mode() {
  // Read once per process, and only its presence matters: an empty value also turns the mode on.
  static const bool on = std::getenv("TORVEL_FUZZ_FAIL_ALLOC") != nullptr;
  return on;
}

const std::string& scratch_dir() {
  static const std::string dir = make_scratch_dir();
  return dir;
}

std::string scratch_path(std::string_view name) {
  NoAllocationFaults quiet;
  return scratch_dir() + "/" + std::string(name);
}

void write_file(const std::string& path, std::string_view bytes) {
  NoAllocationFaults quiet;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("cannot write " + path);
}

std::string read_file(const std::string& path) {
  NoAllocationFaults quiet;
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string; file_exists tells the two cases apart.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool file_exists(const std::string& path) {
  NoAllocationFaults quiet;
  std::error_code ec;
  // Looks at the link itself, so a dangling symlink counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Compares bare names of the directory's direct entries. An empty result means nothing unexpected
// was left.
std::string stray_files(std::initializer_list<std::string_view> expected) {
  NoAllocationFaults quiet;
  std::string out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(scratch_dir(), ec)) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) out += name + " ";
  }
  return out;
}

void run_one(std::string_view data) {
  if (!failure_mode()) {
    clear_scratch();
    run_body(data, false);
    return;
  }
  run_one_failing(data);
}

void run_one_failing(std::string_view data) {
  std::uint64_t index = 0;
  for (std::size_t i = 0; i < 2 && i < data.size(); ++i) {
    // Low byte first: bytes 0x2C 0x01 give 0x2C + 0x100 = 300. Two bytes reach up to 65535, and an
    // empty input gives index 0.
    index |= std::uint64_t{static_cast<unsigned char>(data[i])} << (8 * i);
  }
  // Inputs shorter than two bytes leave an empty body; without the min, substr would throw for a
  // start past the end.
  run_with_failure(data.substr(std::min<std::size_t>(2, data.size())), index);
}

// Arms only after the scratch directory is cleared, so numbering starts with the body. If the body
// makes index or fewer allocations, none is forced to fail.
void run_with_failure(std::string_view input, std::uint64_t index) {
  clear_scratch();
  g_failing = static_cast<std::int64_t>(index);
  fail_allocation(index);
  run_body(input, true);
  stop_allocation_faults();
  g_failing = -1;
}

// A result of 5 means that indexes 0 to 4 fall inside this run, which gives the range to try with
// run_with_failure if the input allocates the same way each time.
std::uint64_t count_run(std::string_view input) {
  clear_scratch();
  count_allocations();
  run_body(input, false);
  const std::uint64_t n = allocations_seen();
  stop_allocation_faults();
  return n;
}

}  // namespace torvel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvel::fuzz::run_one(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
