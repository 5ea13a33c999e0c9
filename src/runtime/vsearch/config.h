// The settings that choose how NEAREST is evaluated, the resolved clause, and what one
// evaluation did.
//
// A runtime reads its VecCfg from the environment once, when it is made; a NEAREST evaluation
// copies it, fills a VecStats and leaves it as the runtime's last statistics, printed as one
// line on standard error under TORVEL_DEBUG_VEC.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "syntax/query.h"
#include "util/switches.h"
#include "vector/hnsw.h"

namespace torvel::runtime::vsearch {

// How the k nearest are found.
enum class Strategy : std::uint8_t {
  Post,        // run the MATCH part, then rank its nodes against a nearest-neighbour stream
  Pre,         // walk the stream, running the pattern pinned to each candidate
  Interleave,  // rank inside the triejoin while it binds the NEAREST variable
  Memo,        // as Interleave, with the join's memo of ranked prefixes
};
// "post", "pre", "interleave" or "memo".
std::string_view strategy_name(Strategy s);
// The accepted spellings, in any ASCII case, nothing stripped.
std::optional<Strategy> parse_strategy(std::string_view text);

// Where candidate distances come from.
enum class VecSource : std::uint8_t {
  Hnsw,        // the attribute's HNSW graph; brute force where the set has none
  LocalSort,   // distances of the candidates at hand only, sorted
  GlobalSort,  // distances to every vector of the set, sorted
};
// "hnsw", "localsort" or "globalsort".
std::string_view source_name(VecSource s);
std::optional<VecSource> parse_source(std::string_view text);

struct VecCfg {
  Strategy strategy = Strategy::Post;
  VecSource source = VecSource::Hnsw;
  std::optional<std::uint64_t> level;  // none: the join's planner places the NEAREST variable
  float tau_eps = 0.0f;                // a stream walk stops past the k-th best plus this slack
  bool memo_cuts = true;
  bool debug = false;                  // print every evaluation's statistics line
  bool label_list_probe = true;        // a label list without gaps is asked at a node's place
  bool flat_memo = true;               // the memo road keeps prefixes and entries, not a map
  bool candidate_search = true;        // the interleave road marks candidates in their list
  vector::HnswSteps hnsw;              // the HNSW step's faster forms

  // The NEAREST variables and switches of `switches`; a value that does not parse leaves the
  // default.
  static VecCfg from(const util::Switches& switches);
};

// The fixed level of TORVEL_VEC_LEVEL: blanks around it stripped; "free" or "auto" (any case)
// or an empty value is none; otherwise an unsigned decimal with an optional "+". Anything else
// is none too.
std::optional<std::uint64_t> parse_level(std::string_view text);
// TORVEL_VEC_TAU_EPS: the whole text as a 32-bit float, 0 when it does not parse.
float parse_tau_eps(std::string_view text);

// A NEAREST clause resolved for evaluation.
struct NearestSpec {
  std::string var;
  std::string attr;
  std::vector<float> query;           // empty in the correlated in-join search
  std::optional<std::string> anchor;  // the anchor of the correlated in-join search
  std::optional<std::string> dist_var;
  std::uint64_t k = 0;
  syntax::KMode mode = syntax::KMode::DistinctVar;
};

// What one NEAREST evaluation did.
struct VecStats {
  std::optional<std::string> fallback;  // why the requested strategy was not used, or nothing ran
  std::string arm = "none";             // strategy and source that answered
  std::uint64_t accepted = 0;
  std::uint64_t nn_pops = 0;
  std::uint64_t nn_expanded = 0;
  std::uint64_t pattern_runs = 0;
  std::uint64_t ltj_visits = 0;
  std::uint64_t candidates = 0;
  std::uint64_t resumes = 0;
  std::uint64_t replays = 0;
  std::uint64_t extends = 0;
  std::uint64_t buffered = 0;
  std::uint64_t evicted = 0;
  std::uint64_t anchor_groups = 0;

  // "vsearch arm=... accepted=... ... anchor_groups=...[ fallback=...]"
  std::string line() const;
  // line() and a newline on standard error.
  void print() const;
};

}  // namespace torvel::runtime::vsearch
