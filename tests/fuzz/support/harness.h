// What every fuzz target shares. A target is one file under tests/fuzz/targets/ that defines
//
//   TORVEL_FUZZ_TARGET(input) { ... }
//
// with `input` a std::string_view over the bytes to try. The same file builds two ways: linked
// with libFuzzer (scripts/fuzz.sh), and linked with replay_main.cpp into a ctest test that runs
// the checked-in corpus and crash reproducers.
//
// In the forced-allocation-failure mode the first two input bytes (little-endian) choose which
// allocation of the run throws std::bad_alloc and the rest is the input. Every engine call of a
// target goes through `guarded`, which treats exceptions as the Python module does: running out
// of memory is an outcome (MemoryError), and so is a damaged record met by a read; an internal
// error or any other exception is a finding, reported by abort().
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "store/lazy.h"
#include "support/alloc_fault.h"
#include "util/error.h"

namespace torvel::fuzz {

// Reports a finding and ends the process.
[[noreturn]] void fail(std::string_view what);

// Checks what a target expects of a result.
inline void require(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

enum class Failure : std::uint8_t { None, OutOfMemory, DamagedRecord };

// How the last guarded call ended.
Failure last_failure();
void set_last_failure(Failure f);

// Runs `body` as the module runs a call: its result, or nothing when it ran out of memory or
// met a damaged record (see last_failure()).
template <class F>
auto guarded(F&& body) -> std::optional<std::invoke_result_t<F>> {
  set_last_failure(Failure::None);
  try {
    return body();
  } catch (const std::bad_alloc&) {
    set_last_failure(Failure::OutOfMemory);
  } catch (const store::ReadError&) {
    set_last_failure(Failure::DamagedRecord);
  } catch (const util::FatalError& e) {
    NoAllocationFaults quiet;
    fail(std::string("internal error: ") + e.what());
  } catch (const std::exception& e) {
    NoAllocationFaults quiet;
    fail(std::string("escaped exception: ") + e.what());
  } catch (...) {
    fail("unknown exception");
  }
  return std::nullopt;
}

// Whether allocations may fail in this process (the forced-allocation-failure mode).
bool failure_mode();

// A directory of this process, emptied before each input and removed at exit.
const std::string& scratch_dir();
// `name` inside the scratch directory.
std::string scratch_path(std::string_view name);
// Writes bytes exactly as given (with all memory available).
void write_file(const std::string& path, std::string_view bytes);
// The file's bytes (with all memory available); empty when it cannot be read.
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);
// The names in the scratch directory other than `expected` (files a failed operation left).
std::string stray_files(std::initializer_list<std::string_view> expected);

// The target's body (defined by TORVEL_FUZZ_TARGET).
void target_body(std::string_view input);

// Runs one input through the target in the current mode, with a fresh scratch directory.
void run_one(std::string_view data);
// Runs an input of the forced-failure mode: two bytes of allocation index, then the input.
void run_one_failing(std::string_view data);
// Runs the target with allocation number `index` of the run failing.
void run_with_failure(std::string_view input, std::uint64_t index);
// Allocations one plain run of `input` makes.
std::uint64_t count_run(std::string_view input);

}  // namespace torvel::fuzz

#define TORVEL_FUZZ_TARGET(input) void torvel::fuzz::target_body(std::string_view input)
