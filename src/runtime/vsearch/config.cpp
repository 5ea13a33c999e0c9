/*
 * Turns setting text into typed options, and the counters of an evaluation back into one line of
 * text. VecCfg::from starts from a default-built config and overwrites fields from the switches,
 * using the parsers above it. The strategy and source parsers compare a lower-cased copy as a
 * whole, while the number parsers leave the syntax check to the shared readers in util.
 * VecStats::print only adds a newline to what line() builds.
 */
#include "runtime/vsearch/config.h"

#include <charconv>
#include <cstdio>

#include "util/numtext.h"
#include "util/utf8.h"

namespace torvel::runtime::vsearch {

namespace {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only the bytes A to Z change, so the result does not depend on the locale and the bytes of
    // multi-byte UTF-8 characters pass through untouched.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string_view strategy_name(Strategy s) {
  switch (s) {
    case Strategy::Post: return "post";
    case Strategy::Pre: return "pre";
    case Strategy::Interleave: return "interleave";
    case Strategy::Memo: return "memo";
  }
  // Reached only by a value outside the enumerators; the answer then matches VecCfg's default
  // strategy.
  return "post";
}

std::optional<Strategy> parse_strategy(std::string_view text) {
  // The whole text must match after lowering: "Pre-Filter" gives Pre, but " pre" with its leading
  // blank matches nothing.
  const std::string t = ascii_lower(text);
  if (t == "post" || t == "post-filter") return Strategy::Post;
  if (t == "pre" || t == "prefilter" || t == "pre-filter") return Strategy::Pre;
  if (t == "ltj" || t == "inltj" || t == "in-ltj" || t == "interleave") return Strategy::Interleave;
  if (t == "memo" || t == "memoprefix" || t == "memo-prefix") return Strategy::Memo;
  return std::nullopt;
}

std::string_view source_name(VecSource s) {
  switch (s) {
    case VecSource::Hnsw: return "hnsw";
    case VecSource::LocalSort: return "localsort";
    case VecSource::GlobalSort: return "globalsort";
  }
  return "hnsw";
}

std::optional<VecSource> parse_source(std::string_view text) {
  const std::string t = ascii_lower(text);
  if (t == "hnsw" || t == "index") return VecSource::Hnsw;
  if (t == "local" || t == "localsort") return VecSource::LocalSort;
  if (t == "brute" || t == "global" || t == "globalsort") return VecSource::GlobalSort;
  return std::nullopt;
}

std::optional<std::uint64_t> parse_level(std::string_view text) {
  const std::string_view t = util::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  // The lowered copy serves the word test only; the number is read from the trimmed text, so " 3 "
  // gives 3 and " Auto " gives none.
  const std::string lower = ascii_lower(t);
  if (lower == "free" || lower == "auto") return std::nullopt;
  return util::parse_u64(t);
}

float parse_tau_eps(std::string_view text) {
  // The shape check of the shared reader, then a direct 32-bit conversion: narrowing a double
  // could round twice.
  const std::optional<double> wide = util::parse_f64(text);
  if (!wide) return 0.0f;
  std::string_view digits = text;
  // std::from_chars takes no leading plus sign, so "+0.5" has to lose it here.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  float out = 0.0f;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // The conversion counts only when it used up the whole text; otherwise the double read above
  // decides.
  if (ec == std::errc() && end == digits.data() + digits.size()) return out;
  // Infinities, NaN and values out of the float range: the double is exact enough for them.
  return static_cast<float>(*wide);
}

VecCfg VecCfg::from(const util::Switches& switches) {
  using util::Switch;
  VecCfg cfg;
  if (auto v = switches.text(Switch::VecStrategy)) {
    // The inner test keeps the default when the text does not parse.
    if (auto s = parse_strategy(*v)) cfg.strategy = *s;
  }
  if (auto v = switches.text(Switch::VecSource)) {
    if (auto s = parse_source(*v)) cfg.source = *s;
  }
  // Assigned without a test, because none is both the result of a failed parse and the default.
  if (auto v = switches.text(Switch::VecLevel)) cfg.level = parse_level(*v);
  if (auto v = switches.text(Switch::VecTauEps)) cfg.tau_eps = parse_tau_eps(*v);
  // The Disable switches are inverted: one that is on turns its option false.
  cfg.memo_cuts = !switches.on(Switch::DisableMemoCuts);
  cfg.debug = switches.on(Switch::DebugVec);
  cfg.label_list_probe = !switches.on(Switch::DisableLabelListProbe);
  cfg.flat_memo = !switches.on(Switch::DisableFlatMemo);
  cfg.candidate_search = !switches.on(Switch::DisableCandidateSearch);
  cfg.hnsw.fast = !switches.on(Switch::DisableHnswFastStep);
  cfg.hnsw.early_fetch = !switches.on(Switch::DisableHnswEarlyFetch);
  cfg.hnsw.split_queue = !switches.on(Switch::DisableHnswSplitQueue);
  return cfg;
}

std::string VecStats::line() const {
  std::string out = "vsearch arm=" + arm;
  const auto field = [&out](std::string_view name, std::uint64_t v) {
    out += ' ';
    out += name;
    out += '=';
    out += std::to_string(v);
  };
  field("accepted", accepted);
  field("nn_pops", nn_pops);
  field("nn_expanded", nn_expanded);
  field("pattern_runs", pattern_runs);
  field("ltj_visits", ltj_visits);
  field("candidates", candidates);
  field("resumes", resumes);
  field("replays", replays);
  field("extends", extends);
  field("buffered", buffered);
  field("evicted", evicted);
  field("anchor_groups", anchor_groups);
  // The reason comes last because it is free text with blanks in it, while the fields before it
  // are name=value words split by single blanks.
  if (fallback) out += " fallback=" + *fallback;
  return out;
}

void VecStats::print() const {
  // The newline is joined on first so that the line goes out in one write.
  const std::string text = line() + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace torvel::runtime::vsearch
