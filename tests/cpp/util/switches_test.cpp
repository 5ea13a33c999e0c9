/*
 * Checks the table of environment switches and the snapshots read from it. Switches::from_env
 * captures the variables at the moment of the call, and on and text then answer from that copy.
 * The kind of a switch decides which values count, so the order of setting a variable and taking
 * the snapshot matters throughout.
 */
#include "util/switches.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "support/scoped_env.h"

namespace torvel::util {
namespace {

using testing::ScopedEnv;

TEST(Switches, TableNamesEachVariableOnceInItsFamily) {
  std::set<std::string_view> names;
  for (const SwitchInfo& info : kSwitchTable) {
    // insert reports false in second when the name is already there, which exposes a duplicate
    // row.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
    EXPECT_TRUE(info.name.starts_with("TORVEL_")) << info.name;
    EXPECT_FALSE(info.rule.empty()) << info.name;
    // Compares addresses: the lookup must return the table's own row, not an equal one.
    EXPECT_EQ(&switch_info(info.id), &info) << info.name;
    // A road switch turns a way of running off: it acts on presence, or on exactly "1".
    if (info.audience == SwitchAudience::Road && info.kind != SwitchKind::Text) {
      EXPECT_TRUE(info.name.starts_with("TORVEL_DISABLE_")) << info.name;
    }
  }
}

TEST(Switches, KindsReadTheEnvironmentAsTheirRulesSay) {
  struct Case {
    Switch id;
    const char* value;  // null: unset
    bool on;
    std::optional<std::string_view> text;
  };
  // DisableCountChain acts on presence, so even "0" turns it on. DisableLtjDelta needs exactly
  // "1", and any other value here reads as unset in text too. OrderbyForce passes its text
  // through, and an empty value stays distinct from an unset one.
  const Case cases[] = {
      {Switch::DisableCountChain, nullptr, false, std::nullopt},
      {Switch::DisableCountChain, "", true, ""},
      {Switch::DisableCountChain, "0", true, "0"},
      {Switch::DisableCountChain, "\xff", false, std::nullopt},  // not UTF-8: unset
      {Switch::DisableLtjDelta, "1", true, "1"},
      {Switch::DisableLtjDelta, "", false, std::nullopt},
      {Switch::DisableLtjDelta, "true", false, std::nullopt},
      {Switch::OrderbyForce, "topk", false, "topk"},
      {Switch::OrderbyForce, "", false, ""},
  };
  for (const Case& c : cases) {
    const ScopedEnv env(std::string(switch_info(c.id).name).c_str(), c.value);
    const Switches read = Switches::from_env();
    SCOPED_TRACE(std::string(switch_info(c.id).name) + "=" + (c.value ? c.value : "<unset>"));
    // For Text switches the on column is a filler and is not compared.
    if (switch_info(c.id).kind != SwitchKind::Text) {
      EXPECT_EQ(read.on(c.id), c.on);
    }
    EXPECT_EQ(read.text(c.id), c.text);
  }
}

TEST(Switches, ASnapshotDoesNotFollowTheEnvironment) {
  const ScopedEnv off("TORVEL_DISABLE_EDGE_AGGREGATE", nullptr);
  const Switches before = Switches::from_env();
  const ScopedEnv on("TORVEL_DISABLE_EDGE_AGGREGATE", "");
  EXPECT_FALSE(before.on(Switch::DisableEdgeAggregate));
  EXPECT_TRUE(Switches::from_env().on(Switch::DisableEdgeAggregate));
  // with leaves before unchanged and returns a new snapshot, so calls can be chained: "" turns the
  // switch on, then nullopt unsets it again.
  EXPECT_FALSE(before.with(Switch::DisableEdgeAggregate, "").with(Switch::DisableEdgeAggregate, std::nullopt)
                   .on(Switch::DisableEdgeAggregate));
}

}  // namespace
}  // namespace torvel::util
