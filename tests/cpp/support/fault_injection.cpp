/*
 * Puts functions with the C library's own names in front of the real ones, so calls linked against
 * them land here first. A wrapper describes its call as an Event and hands it to intercept, which
 * counts it and decides whether it fails, ends the process or goes on to the real function found
 * through dlsym. One process-wide State holds the mode, the counter and the recording; the arming
 * functions replace it whole, so numbering restarts at 0 each time.
 */
#include "support/fault_injection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>

namespace torvel::testing::faults {
namespace {

enum class Mode { Off, Record, Fail, Exit };

struct State {
  Mode mode = Mode::Off;
  std::size_t seen = 0;
  std::size_t target = 0;
  int err = 0;
  std::vector<Event> events;
};

// Built on first use, so a wrapped call made during static initialisation already finds it
// constructed.
State& state() {
  static State s;
  return s;
}

// RTLD_NEXT looks past the object holding this code; a plain lookup by name could return the
// wrapper itself and recurse without end. Without a real function there is nothing to forward to,
// hence the abort.
template <class F>
F real(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) {
    std::fprintf(stderr, "fault injection: no %s in the C library\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(f);
}

// Asks Linux's /proc which path the descriptor refers to, since the wrapped call passes only a
// number. Gives an empty string if the link cannot be read.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char buf[4096];
  const ssize_t n = ::readlink(link, buf, sizeof buf - 1);
  return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// True when the operation must not happen (errno is set then).
bool intercept(Event&& e) {
  State& s = state();
  if (s.mode == Mode::Off) return false;
  // The counter moves on even after the target is passed, so a failure hits once: with fail_at(2,
  // EIO), operations 0 and 1 go through, 2 fails, and 3 onwards go through again.
  const std::size_t index = s.seen++;
  if (s.mode == Mode::Record) s.events.push_back(std::move(e));
  if (index != s.target) return false;
  // Status 0 lets a waiting parent tell that the target was reached, as long as the child ends
  // with another status otherwise.
  if (s.mode == Mode::Exit) ::_exit(0);
  if (s.mode == Mode::Fail) {
    errno = s.err;
    return true;
  }
  return false;
}

Event write_event(int fd, const void* first, std::size_t first_len, off_t off, std::size_t total) {
  Event e{Op::Write, fd_path(fd), {}, off, total, 0};
  // The four bytes at 60 end at byte 64, hence the length test. memcpy copes with a buffer of any
  // alignment.
  if (off == 0 && first_len >= 64) std::memcpy(&e.word60, static_cast<const char*>(first) + 60, 4);
  return e;
}

using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PwritevFn = ssize_t (*)(int, const struct iovec*, int, off_t);
using FsyncFn = int (*)(int);
using FtruncateFn = int (*)(int, off_t);
using RenameFn = int (*)(const char*, const char*);
using LinkatFn = int (*)(int, const char*, int, const char*, int);

ssize_t do_pwrite(const char* name, int fd, const void* buf, size_t n, off_t off) {
  // Resolved once, by whichever name arrives first, and then used for both; this relies on the two
  // names taking the same off_t.
  static PwriteFn next = real<PwriteFn>(name);
  // The mode is tested before the event is built, so a disarmed call skips the readlink.
  if (state().mode != Mode::Off && intercept(write_event(fd, buf, n, off, n))) return -1;
  return next(fd, buf, n, off);
}

ssize_t do_pwritev(const char* name, int fd, const struct iovec* iov, int count, off_t off) {
  static PwritevFn next = real<PwritevFn>(name);
  if (state().mode != Mode::Off) {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    // Only the first segment is looked at for word60; a header split over several segments leaves
    // it 0.
    const void* first = count > 0 ? iov[0].iov_base : nullptr;
    const std::size_t first_len = count > 0 ? iov[0].iov_len : 0;
    if (intercept(write_event(fd, first, first_len, off, total))) return -1;
  }
  return next(fd, iov, count, off);
}

int do_ftruncate(const char* name, int fd, off_t len) {
  static FtruncateFn next = real<FtruncateFn>(name);
  // The new length travels in the event's offset field; bytes stays 0.
  if (state().mode != Mode::Off && intercept(Event{Op::Truncate, fd_path(fd), {}, len, 0, 0})) return -1;
  return next(fd, len);
}

}  // namespace

void record() {
  State& s = state();
  s = State{};
  s.mode = Mode::Record;
  // The largest size_t, an index the counter does not reach in practice.
  s.target = static_cast<std::size_t>(-1);
}

void fail_at(std::size_t index, int err) {
  State& s = state();
  s = State{};
  s.mode = Mode::Fail;
  s.target = index;
  s.err = err;
}

void exit_at(std::size_t index) {
  State& s = state();
  s = State{};
  s.mode = Mode::Exit;
  s.target = index;
}

// Leaves the counter and events in place, so they can still be read after a Guard has ended.
void disarm() { state().mode = Mode::Off; }

std::size_t count() { return state().seen; }

const std::vector<Event>& events() { return state().events; }

}  // namespace torvel::testing::faults

using torvel::testing::faults::Event;
using torvel::testing::faults::Op;

extern "C" {

ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  return torvel::testing::faults::do_pwrite("pwrite", fd, buf, n, off);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off_t off) {
  return torvel::testing::faults::do_pwrite("pwrite64", fd, buf, n, off);
}
ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t off) {
  return torvel::testing::faults::do_pwritev("pwritev", fd, iov, count, off);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int count, off_t off) {
  return torvel::testing::faults::do_pwritev("pwritev64", fd, iov, count, off);
}
// noexcept agrees with glibc's declaration; pwrite and fsync are declared there without it.
int ftruncate(int fd, off_t len) noexcept { return torvel::testing::faults::do_ftruncate("ftruncate", fd, len); }
int ftruncate64(int fd, off_t len) noexcept {
  return torvel::testing::faults::do_ftruncate("ftruncate64", fd, len);
}

int fsync(int fd) {
  using torvel::testing::faults::FsyncFn;
  static FsyncFn next = torvel::testing::faults::real<FsyncFn>("fsync");
  if (torvel::testing::faults::state().mode != torvel::testing::faults::Mode::Off &&
      torvel::testing::faults::intercept(Event{Op::Sync, torvel::testing::faults::fd_path(fd), {}, 0, 0, 0})) {
    return -1;
  }
  return next(fd);
}

int rename(const char* from, const char* to) noexcept {
  using torvel::testing::faults::RenameFn;
  static RenameFn next = torvel::testing::faults::real<RenameFn>("rename");
  if (torvel::testing::faults::state().mode != torvel::testing::faults::Mode::Off &&
      torvel::testing::faults::intercept(Event{Op::Rename, from, to, 0, 0, 0})) {
    return -1;
  }
  return next(from, to);
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  using torvel::testing::faults::LinkatFn;
  static LinkatFn next = torvel::testing::faults::real<LinkatFn>("linkat");
  // The event keeps both paths as passed; the directory descriptors are not recorded, so a
  // relative path stays relative.
  if (torvel::testing::faults::state().mode != torvel::testing::faults::Mode::Off &&
      torvel::testing::faults::intercept(Event{Op::Link, from, to, 0, 0, 0})) {
    return -1;
  }
  return next(from_dir, from, to_dir, to, flags);
}

}  // extern "C"
