// A small writer of vector sidecars for the tests, from the file layout: every field can be
// set to anything, including values the reader must refuse.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace torvel::testing {

struct HnswSpec {
  std::array<std::uint32_t, 3> words{16, 32, 100};
  std::uint32_t entry = 0;
  // rows[r][layer] = neighbour rows.
  std::vector<std::vector<std::vector<std::uint32_t>>> rows;
  std::optional<std::uint32_t> row_count;  // written instead of rows.size()
};

struct SidecarSpec {
  std::string magic = std::string("VSCAR1\0\0", 8);
  std::uint32_t version = 1;
  std::uint32_t dim = 0;
  std::optional<std::uint32_t> count;  // written instead of ids.size()
  std::uint8_t metric = 0;
  std::uint8_t flags = 0;              // bit 0 is set by itself when hnsw is present
  std::uint16_t reserved = 0;
  std::uint64_t fingerprint = 0;
  std::string name;
  std::vector<std::uint32_t> ids;
  std::vector<float> vectors;
  std::optional<HnswSpec> hnsw;
  std::string trailer;                 // bytes after everything
};

inline void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

inline std::string encode_hnsw(const HnswSpec& h) {
  std::string out;
  for (std::uint32_t w : h.words) put_u32(out, w);
  put_u32(out, h.entry);
  put_u32(out, h.row_count.value_or(static_cast<std::uint32_t>(h.rows.size())));
  for (const auto& layers : h.rows) {
    put_u32(out, static_cast<std::uint32_t>(layers.size()));
    for (const auto& list : layers) {
      put_u32(out, static_cast<std::uint32_t>(list.size()));
      for (std::uint32_t nb : list) put_u32(out, nb);
    }
  }
  return out;
}

inline std::string encode_sidecar(const SidecarSpec& s) {
  std::string out = s.magic;
  put_u32(out, s.version);
  put_u32(out, s.dim);
  put_u32(out, s.count.value_or(static_cast<std::uint32_t>(s.ids.size())));
  out.push_back(static_cast<char>(s.metric));
  out.push_back(static_cast<char>(s.flags | (s.hnsw ? 1 : 0)));
  out.push_back(static_cast<char>(s.reserved & 0xFF));
  out.push_back(static_cast<char>(s.reserved >> 8));
  put_u64(out, s.fingerprint);
  put_u32(out, static_cast<std::uint32_t>(s.name.size()));
  out += s.name;
  for (std::uint32_t id : s.ids) put_u32(out, id);
  for (float f : s.vectors) {
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    put_u32(out, bits);
  }
  if (s.hnsw) out += encode_hnsw(*s.hnsw);
  out += s.trailer;
  return out;
}

// Two rows of dimension 2 for nodes 0 and 2: (1, 2) and (3, 4).
inline SidecarSpec two_rows(std::string name, std::uint64_t fingerprint) {
  SidecarSpec s;
  s.name = std::move(name);
  s.dim = 2;
  s.fingerprint = fingerprint;
  s.ids = {0, 2};
  s.vectors = {1, 2, 3, 4};
  return s;
}

// A complete graph over `n` rows on layer 0 (every row lists every other, ascending).
inline HnswSpec complete_hnsw(std::uint32_t n, std::uint32_t entry = 0) {
  HnswSpec h;
  h.entry = entry;
  for (std::uint32_t r = 0; r < n; ++r) {
    std::vector<std::uint32_t> others;
    for (std::uint32_t o = 0; o < n; ++o) {
      if (o != r) others.push_back(o);
    }
    h.rows.push_back({others});
  }
  return h;
}

}  // namespace torvel::testing
