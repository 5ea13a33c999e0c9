/*
 * Translates the database file header between a struct and its page image, and draws new graph
 * ids. Writing and reading share one table of fixed byte offsets, so a field added or moved in one
 * direction must change in the other too. Reading accepts a page only when it starts with the
 * magic bytes. An id is a keyed hash over the clock, the process id, a counter and random bits,
 * under keys that stay fixed for the life of the process.
 */
#include "pager/header.h"

#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>

#include "util/utf8.h"

namespace torvel::pager {

// The page starts zeroed, so an absent name and everything from byte 116 on are stored as zeros.
Page to_page(const FileHeader& h) {
  Page p{};
  std::memcpy(p.data(), kMagic, sizeof kMagic);
  put_u16(p, 6, h.version);
  put_u32(p, 8, h.page_size);
  put_u32(p, 12, h.page_count);
  put_u32(p, 16, h.free_list_head);
  put_u32(p, 20, h.node_count);
  put_u32(p, 24, h.edge_count);
  put_u32(p, 28, h.string_table_root);
  put_u32(p, 32, h.reserved_32);
  put_u32(p, 36, h.reserved_36);
  put_u32(p, 40, h.node_label_index_root);
  put_u32(p, 44, h.legacy_adjacency_root);
  put_u32(p, 48, h.edge_label_index_root);
  put_u32(p, 52, h.node_locs_root);
  put_u32(p, 56, h.edge_topo_root);
  put_u32(p, 60, h.catalog_root);
  if (h.active_graph_type) {
    const std::string& name = *h.active_graph_type;
    // The copy stops one byte short of the field, so a zero always ends the name for the scan in
    // from_page.
    std::memcpy(p.data() + 64, name.data(), std::min(name.size(), kActiveNameBytes - 1));
  }
  put_u32(p, 96, h.csr_root);
  put_u32(p, 100, h.index_spec_root);
  put_u32(p, 104, h.name_table_root);
  put_u64(p, 108, h.graph_id);
  return p;
}

// Only the magic can make this fail; version, page size and roots come back as stored.
std::expected<FileHeader, util::IoError> from_page(const Page& p) {
  if (std::memcmp(p.data(), kMagic, sizeof kMagic) != 0) {
    return std::unexpected(util::IoError::invalid_data("not a GQL database file (bad magic)"));
  }
  FileHeader h;
  h.version = get_u16(p, 6);
  h.page_size = get_u32(p, 8);
  h.page_count = get_u32(p, 12);
  h.free_list_head = get_u32(p, 16);
  h.node_count = get_u32(p, 20);
  h.edge_count = get_u32(p, 24);
  h.string_table_root = get_u32(p, 28);
  h.reserved_32 = get_u32(p, 32);
  h.reserved_36 = get_u32(p, 36);
  h.node_label_index_root = get_u32(p, 40);
  h.legacy_adjacency_root = get_u32(p, 44);
  h.edge_label_index_root = get_u32(p, 48);
  h.node_locs_root = get_u32(p, 52);
  h.edge_topo_root = get_u32(p, 56);
  h.catalog_root = get_u32(p, 60);
  // A zero first byte means no active graph type, so an empty name also reads back as absent. The
  // scan stops at the field's end even without a terminator.
  if (p[64] != 0) {
    std::size_t len = 1;
    while (len < kActiveNameBytes && p[64 + len] != 0) ++len;
    std::string name(reinterpret_cast<const char*>(p.data() + 64), len);
    // A name that is not valid UTF-8 is left unset and the rest of the header still loads.
    if (util::validate_utf8(name)) h.active_graph_type = std::move(name);
  }
  h.csr_root = get_u32(p, 96);
  h.index_spec_root = get_u32(p, 100);
  h.name_table_root = get_u32(p, 104);
  h.graph_id = get_u64(p, 108);
  return h;
}

namespace {

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  // A failed or short read falls through to two 32-bit draws.
  if (getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  std::random_device rd;
  return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
}

struct SipKeys {
  std::uint64_t k0, k1;
};

// Drawn once per process, as the keys of the process's hash tables are.
const SipKeys& process_keys() {
  static const SipKeys keys{random_u64(), random_u64()};
  return keys;
}

// SipHash-1-3: one compression round per block, three finalisation rounds.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  // Hashing changes the state, so a hasher serves one message. For 28 bytes, three full blocks are
  // compressed, then a last one with bytes 24 to 27 at the bottom and the length, 28, in the top
  // byte.
  std::uint64_t hash(const std::uint8_t* data, std::size_t len) {
    std::size_t i = 0;
    for (; i + 8 <= len; i += 8) compress(load_le<std::uint64_t>(data + i));
    std::uint64_t last = static_cast<std::uint64_t>(len & 0xff) << 56;
    for (std::size_t k = 0; i + k < len; ++k) last |= static_cast<std::uint64_t>(data[i + k]) << (8 * k);
    compress(last);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32);
    v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32);
  }
  std::uint64_t v0_, v1_, v2_, v3_;
};

}  // namespace

std::uint64_t new_graph_id() {
  // The clock and the process id alone repeat when two saves fall in one clock tick; the
  // counter separates calls within the process and the fresh bits separate processes.
  static std::atomic<std::uint64_t> counter{0};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  // The fields fill the buffer exactly, 8 + 4 + 8 + 8 bytes; it starts uninitialized and is hashed
  // whole, so its size must follow any field change.
  std::uint8_t msg[28];
  store_le<std::uint64_t>(msg, ns < 0 ? 0 : static_cast<std::uint64_t>(ns));
  store_le<std::uint32_t>(msg + 8, static_cast<std::uint32_t>(getpid()));
  // Relaxed order is enough, since only the distinctness of the counter values matters.
  store_le<std::uint64_t>(msg + 12, counter.fetch_add(1, std::memory_order_relaxed));
  store_le<std::uint64_t>(msg + 20, random_u64());
  const SipKeys& k = process_keys();
  // Setting the low bit keeps the id from ever being zero.
  return SipHasher13(k.k0, k.k1).hash(msg, sizeof msg) | 1;
}

}  // namespace torvel::pager
