/*
 * Turns a path prefix, meaning its mode and its search, into query text. The search kind decides
 * the layout, and the mode is placed within it. The writer reads the count through
 * PathSearch::count, which has a value for every kind but All.
 */
#include "syntax/path_prefix.h"

#include "util/error.h"

namespace torvel::syntax {

std::string_view text_of(PathMode m) {
  switch (m) {
    case PathMode::Walk: return "WALK";
    case PathMode::Trail: return "TRAIL";
    case PathMode::Simple: return "SIMPLE";
    case PathMode::Acyclic: return "ACYCLIC";
  }
  util::unreachable("path mode out of range");
}

// kind() is the variant index, so each std::get here relies on PathSearchKind listing the kinds in
// the order of the variant's alternatives.
std::optional<std::uint64_t> PathSearch::count() const {
  switch (kind()) {
    case PathSearchKind::All: return std::nullopt;
    case PathSearchKind::Any: return std::get<Any>(node).count;
    case PathSearchKind::ShortestPaths: return std::get<ShortestPaths>(node).count;
    case PathSearchKind::ShortestGroups: return std::get<ShortestGroups>(node).count;
  }
  util::unreachable("path search out of range");
}

void append_text(std::string& out, const PathPrefix& p) {
  // WALK is the default mode: it is spelled out only when the prefix is the mode alone.
  const auto append_mode = [&] {
    if (p.mode == PathMode::Walk) return;
    out += ' ';
    out += text_of(p.mode);
  };
  switch (p.search.kind()) {
    case PathSearchKind::All:
      // With no search keyword the mode is all there is to print, so even WALK is written and the
      // text is never empty.
      out += text_of(p.mode);
      return;
    case PathSearchKind::Any:
      out += "ANY ";
      out += std::to_string(*p.search.count());
      // The mode goes between the count and the closing PATHS or GROUPS, and brings its own
      // leading space so that an omitted WALK leaves no double blank.
      append_mode();
      return;
    case PathSearchKind::ShortestPaths:
      out += "SHORTEST ";
      out += std::to_string(*p.search.count());
      append_mode();
      out += " PATHS";
      return;
    case PathSearchKind::ShortestGroups:
      out += "SHORTEST ";
      out += std::to_string(*p.search.count());
      append_mode();
      out += " GROUPS";
      return;
  }
}

std::string to_string(const PathPrefix& p) {
  std::string out;
  append_text(out, p);
  return out;
}

}  // namespace torvel::syntax
