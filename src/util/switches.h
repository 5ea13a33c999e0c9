// Switches: every TORVEL_* environment variable the system reads, declared once in the table
// below, and a snapshot of them all.
//
// A connection reads the environment once, when it opens, into a Switches value that the store
// keeps and every statement of the connection consults; nothing below reads the environment
// itself. Work done outside a connection (an import, a test of one component) reads its own
// snapshot when it starts. A road's switch names the faster way it turns off: the tests that
// compare ways of running loop over the road switches of this table.
//
// Kinds: Presence switches act on any value that is valid UTF-8, the empty one included; One
// switches act on exactly "1"; Text variables carry a value that their reader interprets.
// Audience: User variables are documented for users (diagnostics, what is written beside the
// database, what is built at open); Road switches are for tests, which compare the road they
// turn off with the one that answers instead.
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace torvel::util {

// The kind decides how Switches::with treats a value, and the same text can mean three things.
// Given "0", a Presence switch turns on, since its value is not looked at; a One switch is left as
// if the variable were unset; a Text variable stores "0" while its on bit stays false. Any Text
// value is stored without a check against the words its rule lists, so the code that reads it must
// cope with a value it does not know.
enum class SwitchKind : std::uint8_t { Presence, One, Text };
// Audience is independent of kind, and neither from_env nor with consults it: a Road switch found
// in the environment takes effect just as a User one does. Code that loops over the Road entries
// has to look at the kind as well, because some of them are Text variables. OrderbyForce, for
// example, needs a value such as "topk"; giving it "1" would store that text but leave its on bit
// false, unlike a Presence switch, which any value turns on.
enum class SwitchAudience : std::uint8_t { User, Road };

// X(Id, "NAME", Kind, Audience, "rule")
#define TORVEL_SWITCHES(X)                                                                                         \
  /* Opening, storage and files */                                                                                \
  X(AutoIndexKinds, "TORVEL_AUTO_INDEX_KINDS", Text, User,                                                        \
    "kinds of automatic property index: both (or all), hash, btree or none; read once per process")               \
  X(DisableAutoIndexes, "TORVEL_DISABLE_AUTO_INDEXES", Presence, User, "no automatic property indexes")           \
  X(DisableVectors, "TORVEL_DISABLE_VECTORS", Presence, User, "no vector sidecars attached at open")             \
  X(DisableOverlayIndex, "TORVEL_DISABLE_OVERLAY_INDEX", One, Road,                                                \
    "no value index over the nodes pending changes touch")                                                         \
  X(DisableTmpfile, "TORVEL_DISABLE_TMPFILE", Presence, User,                                                     \
    "a saved or imported file is written under a temporary name beside the database, not as an unnamed file")     \
  X(DisableDeferredEdges, "TORVEL_DISABLE_DEFERRED_EDGES", Presence, Road, "the edges' own lists are read at open") \
  X(DisableDeferredAdjacency, "TORVEL_DISABLE_DEFERRED_ADJACENCY", Presence, Road,                                 \
    "the adjacency lists are read at open")                                                                        \
  X(DisableFlatAutoIndex, "TORVEL_DISABLE_FLAT_AUTO_INDEX", Presence, Road,                                        \
    "automatic indexes are hash maps instead of flat tables of their distinct keys")                               \
  X(DisableSinglePairIndex, "TORVEL_DISABLE_SINGLE_PAIR_INDEX", Presence, Road,                                    \
    "the first indexed match builds every automatic index, not only its own")                                     \
  X(DisableLabelBits, "TORVEL_DISABLE_LABEL_BITS", Presence, Road, "no bitmaps of a label's stored elements")       \
  X(DisablePropColumns, "TORVEL_DISABLE_PROP_COLUMNS", Presence, Road, "no columns of a property's stored values")  \
  X(DisableNarrowColumns, "TORVEL_DISABLE_NARROW_COLUMNS", Presence, Road,                                         \
    "no byte per element beside a column whose integers lie within 254 of one another")                          \
  X(DisableUnalignedSidecarMap, "TORVEL_DISABLE_UNALIGNED_SIDECAR_MAP", Presence, Road,                            \
    "a vector sidecar whose arrays are not 4-byte aligned is read into memory instead of mapped")                 \
  X(TraceOpen, "TORVEL_TRACE_OPEN", Presence, User,                                                                \
    "timings and trace lines on stderr while opening and while loading or building the triple index")             \
  X(DebugIndexes, "TORVEL_DEBUG_INDEXES", Presence, User, "lines on stderr about property indexes and their use")  \
  X(TracePlan, "TORVEL_TRACE_PLAN", Presence, User, "the operator tree of each query on stderr, before it runs")   \
  X(DisableAllocatorThresholds, "TORVEL_DISABLE_ALLOCATOR_THRESHOLDS", Presence, User,                             \
    "import leaves the C allocator's thresholds as they are: freed query memory may go back to the system")        \
  /* Parsing and compiling */                                                                                      \
  X(DisableUtf8Lexer, "TORVEL_DISABLE_UTF8_LEXER", Presence, Road,                                                 \
    "a statement is decoded into characters before it is lexed")                                                   \
  X(DisableNumberList, "TORVEL_DISABLE_NUMBER_LIST", Presence, Road,                                               \
    "a list literal of numbers is parsed element by element")                                                      \
  X(DisableRepeatUnroll, "TORVEL_DISABLE_REPEAT_UNROLL", Presence, Road, "bounded repetitions are not unrolled")   \
  X(DisableConjunctiveChain, "TORVEL_DISABLE_CONJUNCTIVE_CHAIN", Presence, Road,                                   \
    "a comma join that chains end to end is counted as written, not as its one path")                             \
  /* The triple index and the triejoin */                                                                          \
  X(LtjSource, "TORVEL_LTJ_SOURCE", Text, User, "build: the triple index is always built, its sidecar never read")  \
  X(LtjPersist, "TORVEL_LTJ_PERSIST", Text, User, "0: a built triple index is not written to its sidecar")          \
  X(LtjRepr, "TORVEL_LTJ_REPR", Text, User, "compact or array: the triple index's representation")                 \
  X(LtjCompact, "TORVEL_LTJ_COMPACT", Text, User, "0: the array representation of the triple index")               \
  X(Veo, "TORVEL_VEO", Text, Road, "simple: a static variable elimination order")                                   \
  X(DebugVeo, "TORVEL_DEBUG_VEO", Presence, User, "one line per join search on stderr")                             \
  X(DisableLtj, "TORVEL_DISABLE_LTJ", Presence, Road, "no leapfrog triejoin")                                       \
  X(DisableAnydirLtj, "TORVEL_DISABLE_ANYDIR_LTJ", Presence, Road, "any-direction edges are not joined by the triejoin") \
  X(DisableAnydirMerge, "TORVEL_DISABLE_ANYDIR_MERGE", Presence, Road,                                             \
    "the any-direction index is built over the edges instead of merged from the first index")                     \
  X(DisableAnydirSidecar, "TORVEL_DISABLE_ANYDIR_SIDECAR", Presence, Road,                                         \
    "the any-direction index is neither written to the sidecar nor read from it")                                  \
  X(DisableLtjDelta, "TORVEL_DISABLE_LTJ_DELTA", One, Road,                                                        \
    "no delta layer over the triple index after a data modification: rebuilt by the next query")                   \
  X(DisableLtjMap, "TORVEL_DISABLE_LTJ_MAP", Presence, Road, "the sidecar is read into memory instead of mapped")   \
  X(DisableLtjFastChecks, "TORVEL_DISABLE_LTJ_FAST_CHECKS", Presence, Road,                                        \
    "the sidecar's checks run one key at a time")                                                                  \
  X(DisableLtjKeyTable, "TORVEL_DISABLE_LTJ_KEY_TABLE", Presence, Road,                                            \
    "where a node's edges lie is looked up one node at a time, not through a table of every node")                \
  X(DisableLtjReadAhead, "TORVEL_DISABLE_LTJ_READ_AHEAD", Presence, Road,                                          \
    "a count that closes a cycle reads one node at a time and marks with four bytes")                              \
  X(DisableLtjKeptLead, "TORVEL_DISABLE_LTJ_KEPT_LEAD", Presence, Road,                                            \
    "the shorter side leads each count of a cycle's last two variables")                                           \
  X(LtjKeptLeadBytes, "TORVEL_LTJ_KEPT_LEAD_BYTES", Text, Road, "the key tables' size from which a lead is kept")    \
  X(DisableLtjCountTest, "TORVEL_DISABLE_LTJ_COUNT_TEST", Presence, Road,                                          \
    "a triejoin count under WHERE conditions lists its rows")                                                      \
  X(DisableLtjStreamTest, "TORVEL_DISABLE_LTJ_STREAM_TEST", Presence, Road,                                        \
    "a triejoin's WHERE conditions are tested on its finished rows, not as their node variables are bound")        \
  X(DisableIndexFold, "TORVEL_DISABLE_INDEX_FOLD", Presence, Road, "no pinning of join variables through indexes")   \
  X(DisableVeoCost, "TORVEL_DISABLE_VEO_COST", Presence, Road,                                                     \
    "the triejoin binds next the variable with the fewest candidates, without weighing the rest of the join")     \
  X(DisableDeferredTripleIndex, "TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX", Presence, Road,                            \
    "every first query loads the triple index")                                                                   \
  /* Matching */                                                                                                   \
  X(DisableSeededRepeat, "TORVEL_DISABLE_SEEDED_REPEAT", Presence, Road, "no seeded evaluation of quantified edges") \
  X(DisablePathPruning, "TORVEL_DISABLE_PATH_PRUNING", Presence, Road,                                             \
    "path searches are not cut at the longest path their mode allows")                                            \
  X(DisablePinnedSearch, "TORVEL_DISABLE_PINNED_SEARCH", Presence, Road,                                           \
    "a search whose ends earlier rows bind runs over every pair before the join")                                 \
  X(DisablePinInList, "TORVEL_DISABLE_PIN_IN_LIST", Presence, Road,                                               \
    "x.p IN [constants] is tested on every row, not answered by runs pinned at the nodes its lookups find")       \
  X(DisableSelectedStream, "TORVEL_DISABLE_SELECTED_STREAM", Presence, Road,                                       \
    "a selective search's rows are gathered before they are used")                                                 \
  X(DisableWalkTable, "TORVEL_DISABLE_WALK_TABLE", Presence, Road,                                                 \
    "one-edge walks and the counts carried along chains read adjacency node by node, not the stored table in place") \
  X(DisableLabelTable, "TORVEL_DISABLE_LABEL_TABLE", Presence, Road,                                               \
    "a walk of one edge label among several tests each edge's label, not the label's own table")                  \
  X(DisableOptionalPushdown, "TORVEL_DISABLE_OPTIONAL_PUSHDOWN", Presence, Road,                                   \
    "OPTIONAL MATCH only by left outer join")                                                                      \
  X(DisableOptionalMemo, "TORVEL_DISABLE_OPTIONAL_MEMO", Presence, Road,                                           \
    "an OPTIONAL MATCH runs once per left row, not once per distinct binding")                                    \
  X(DisableOptionalCount, "TORVEL_DISABLE_OPTIONAL_COUNT", Presence, Road,                                         \
    "a count over OPTIONAL MATCH lists its rows")                                                                  \
  X(DisableOptionalChainCount, "TORVEL_DISABLE_OPTIONAL_CHAIN_COUNT", Presence, Road,                              \
    "a count over OPTIONAL chains sharing one node does not multiply per-node counts")                            \
  X(DisableExistsPin, "TORVEL_DISABLE_EXISTS_PIN", Presence, Road, "no batch evaluation of correlated EXISTS")      \
  X(DisableValueSubqueryPin, "TORVEL_DISABLE_VALUE_SUBQUERY_PIN", Presence, Road,                                  \
    "no batch evaluation of correlated VALUE subqueries")                                                          \
  X(DisableValueGroupedBatch, "TORVEL_DISABLE_VALUE_GROUPED_BATCH", Presence, Road,                              \
    "an aggregated VALUE body run for every binding at once lists each binding's rows, not grouped without them")  \
  X(DisableSubqueryOptimize, "TORVEL_DISABLE_SUBQUERY_OPTIMIZE", Presence, Road,                                 \
    "a subquery body runs as written, its constant tests not moved into its scans")                              \
  X(DisableSubquerySearchPin, "TORVEL_DISABLE_SUBQUERY_SEARCH_PIN", Presence, Road,                              \
    "a correlated subquery that searches for paths runs once over every binding, not pinned per binding")         \
  X(DisableSearchBatch, "TORVEL_DISABLE_SEARCH_BATCH", Presence, Road,                                             \
    "a correlated search from a bound node to a few fixed nodes runs pinned per binding, not once from them")    \
  X(DisableEdgeProbe, "TORVEL_DISABLE_EDGE_PROBE", Presence, Road,                                                 \
    "an EXISTS of one or two edges from a bound node does not walk that node's edges")                            \
  X(DisableSubqueryTable, "TORVEL_DISABLE_SUBQUERY_TABLE", Presence, Road,                                         \
    "a correlated count or EXISTS over one edge from a bound node is not read from a table of every node")         \
  X(DisableExistsEdgeTest, "TORVEL_DISABLE_EXISTS_EDGE_TEST", Presence, Road,                                      \
    "an EXISTS of one edge between two counted nodes is not a look-up among the first node's edges")              \
  X(DisableSemiJoin, "TORVEL_DISABLE_SEMI_JOIN", Presence, Road,                                                  \
    "a node scan's EXISTS over one edge is evaluated per node, not read as a bit of its table")                   \
  X(DisableExistsWalk, "TORVEL_DISABLE_EXISTS_WALK", Presence, Road,                                              \
    "an EXISTS table is spread back from the far nodes that pass, never walked from each node to its first hit")  \
  X(DisableScannedExistsTable, "TORVEL_DISABLE_SCANNED_EXISTS_TABLE", Presence, Road,                            \
    "an EXISTS over a scan its tests narrow is answered per node, not from a table of the scan's nodes walked once") \
  X(DisableExistsCount, "TORVEL_DISABLE_EXISTS_COUNT", Presence, Road,                                            \
    "a count of a node scan filtered by semi-joins alone lists the scan's rows, not the tables' bits")            \
  X(DisableEdgeRows, "TORVEL_DISABLE_EDGE_ROWS", Presence, Road,                                                  \
    "a one-edge pattern (tested on an edge property, or ordered) lists its rows by the triejoin, not the adjacency") \
  /* Counting */                                                                                                   \
  X(DisableCountChain, "TORVEL_DISABLE_COUNT_CHAIN", Presence, Road,                                               \
    "a count over a chain of edges lists its rows instead of summing degrees")                                    \
  X(DisableCountClosedChain, "TORVEL_DISABLE_COUNT_CLOSED_CHAIN", Presence, Road,                                  \
    "a count over a chain that returns to a node lists its rows")                                                  \
  X(DisableCountCycleMerge, "TORVEL_DISABLE_COUNT_CYCLE_MERGE", Presence, Road,                                    \
    "a closed count of two edges spreads counts over a node-sized array instead of merging sorted far ends")      \
  X(DisableCountPairDifference, "TORVEL_DISABLE_COUNT_PAIR_DIFFERENCE", Presence, Road,                            \
    "a count under a <> b of nodes two edges apart takes two walks")                                               \
  X(DisableCountDifference, "TORVEL_DISABLE_COUNT_DIFFERENCE", Presence, Road,                                     \
    "a count under a <> b is not taken as a difference of counts")                                                 \
  X(DisableCountEdgeTests, "TORVEL_DISABLE_COUNT_EDGE_TESTS", Presence, Road,                                       \
    "a count's comparisons of an edge property with a constant stay in its WHERE filter, not tests of the walk")     \
  X(DisableLabelEdgeCount, "TORVEL_DISABLE_LABEL_EDGE_COUNT", Presence, Road,                                      \
    "a one-edge count whose ends every node passes walks the adjacency instead of taking the label's edge count")  \
  X(DisableCountChainTest, "TORVEL_DISABLE_COUNT_CHAIN_TEST", Presence, Road,                                      \
    "a count under a WHERE over node variables lists its rows")                                                    \
  X(DisableCountLoneNode, "TORVEL_DISABLE_COUNT_LONE_NODE", Presence, Road,                                        \
    "a count of one node pattern lists its rows")                                                                  \
  X(DisableCountPairWalk, "TORVEL_DISABLE_COUNT_PAIR_WALK", Presence, Road,                                       \
    "a one-edge count under a WHERE over both ends spreads walks per first node instead of testing edge by edge")  \
  /* Grouping, ordering and results */                                                                             \
  X(DisableCompiledExpr, "TORVEL_DISABLE_COMPILED_EXPR", Presence, Road,                                          \
    "conditions and items are evaluated by name per row instead of compiled over the row's slots")               \
  X(DisableGroupRuns, "TORVEL_DISABLE_GROUP_RUNS", Presence, Road, "the group is found once per row")               \
  X(DisableGroupTables, "TORVEL_DISABLE_GROUP_TABLES", Presence, Road,                                             \
    "group keys and aggregate arguments are built as values and groups are found by value")                       \
  X(DisableDistinctGroups, "TORVEL_DISABLE_DISTINCT_GROUPS", Presence, Road,                                       \
    "RETURN DISTINCT keeps its rows in a set of projected rows, not as a grouping on its items")                 \
  X(DisableDegreeCount, "TORVEL_DISABLE_DEGREE_COUNT", Presence, Road, "a degree ranking lists its rows")           \
  X(DisableNodeAggregate, "TORVEL_DISABLE_NODE_AGGREGATE", Presence, Road,                                         \
    "aggregates over one node pattern group its rows")                                                              \
  X(DisableNodeComputed, "TORVEL_DISABLE_NODE_COMPUTED", Presence, Road,                                           \
    "aggregates, group keys and ORDER BY keys computed from one node's properties make a row per node")          \
  X(DisableOptionalGroupCount, "TORVEL_DISABLE_OPTIONAL_GROUP_COUNT", Presence, Road,                              \
    "counts grouped over OPTIONAL MATCH list the rows of the optional parts")                                      \
  X(DisableEdgeAggregate, "TORVEL_DISABLE_EDGE_AGGREGATE", Presence, Road,                                         \
    "an aggregate over one edge pattern lists its rows")                                                           \
  X(DisableEdgeAggregateColumns, "TORVEL_DISABLE_EDGE_AGGREGATE_COLUMNS", Presence, Road,                          \
    "an edge aggregate reads far ends' values one by one instead of from a column")                               \
  X(DisableEdgeAggregateBytes, "TORVEL_DISABLE_EDGE_AGGREGATE_BYTES", Presence, Road,                              \
    "an edge aggregate does not sum small integers as bytes")                                                      \
  X(DisableEdgeAggregateKeyCounts, "TORVEL_DISABLE_EDGE_AGGREGATE_KEY_COUNTS", Presence, Road,                     \
    "small integer keys get a group each instead of a count in a table indexed by the key")                       \
  X(DisableEdgeAggregateTopHeap, "TORVEL_DISABLE_EDGE_AGGREGATE_TOP_HEAP", Presence, Road,                         \
    "an edge aggregate under ORDER BY LIMIT sorts every group")                                                    \
  X(DisableEdgeAggregateUniqueKeys, "TORVEL_DISABLE_EDGE_AGGREGATE_UNIQUE_KEYS", Presence, Road,                   \
    "a key known to be unique per node still fills the group table")                                               \
  X(DisableEdgeAggregateBlockSums, "TORVEL_DISABLE_EDGE_AGGREGATE_BLOCK_SUMS", Presence, Road,                     \
    "far-end sums are taken node by node instead of in flat passes over blocks of edges")                         \
  X(DisableEdgeAggregateNodeFold, "TORVEL_DISABLE_EDGE_AGGREGATE_NODE_FOLD", Presence, Road,                       \
    "a block's nodes are folded inside the pass, not by a loop of their own")                                     \
  X(DisableEdgeAggregatePackedFold, "TORVEL_DISABLE_EDGE_AGGREGATE_PACKED_FOLD", Presence, Road,                   \
    "the node fold keeps each node's edge count apart from its sum")                                              \
  X(DisableEdgeAggregateFarEndExtremes, "TORVEL_DISABLE_EDGE_AGGREGATE_FAR_END_EXTREMES", Presence, Road,          \
    "MIN and MAX of far ends' floats or texts read them per row from the near end, not once per far end")          \
  X(DisableEdgeAggregateFetchAhead, "TORVEL_DISABLE_EDGE_AGGREGATE_FETCH_AHEAD", Presence, Road,                   \
    "a far-end float sum asks the cache for each node's own far ends only, not for those ahead")                   \
  X(DisableEdgeAggregateFloatGrid, "TORVEL_DISABLE_EDGE_AGGREGATE_FLOAT_GRID", Presence, Road,                     \
    "a far-end float sum adds its values one by one in the rows' order, even where they add exactly")            \
  X(DisableEdgeAggregateGridFromA, "TORVEL_DISABLE_EDGE_AGGREGATE_GRID_FROM_A", Presence, Road,                   \
    "rows led by b summing far ends on a grid are placed by b, not folded per first node as rows led by a")     \
  X(DisableEdgeAggregateTestedEdges, "TORVEL_DISABLE_EDGE_AGGREGATE_TESTED_EDGES", Presence, Road,                 \
    "counts keyed on the first node under tests of the edge's columns walk the passing edges' bitmap by node")  \
  X(DisableEdgeAggregateFromFarEnd, "TORVEL_DISABLE_EDGE_AGGREGATE_FROM_FAR_END", Presence, Road,                 \
    "MIN, MAX and COUNT of far ends whose order cannot show read each row's far end from the near end")          \
  X(DisableEdgeAggregateEdgeProps, "TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_PROPS", Presence, Road,                     \
    "aggregates of the edge's properties and WHERE tests of them leave an edge aggregate to the rows")             \
  X(DisableEdgeKeyFold, "TORVEL_DISABLE_EDGE_KEY_FOLD", Presence, Road,                                           \
    "groups keyed on an edge property with aggregates other than COUNT(*) are folded from the rows")             \
  X(DisableEdgeAggregateEdgeOrder, "TORVEL_DISABLE_EDGE_AGGREGATE_EDGE_ORDER", Presence, Road,                     \
    "integer aggregates of the edge's properties walk each first node's edges, not the label's edges in order")   \
  X(DisableEdgeAggregateDistinctNodes, "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_NODES", Presence, Road,             \
    "COUNT(DISTINCT ...) of far ends in one group looks up each row's value, not each far end's once")             \
  X(DisableEdgeAggregatePairArgs, "TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_ARGS", Presence, Road,                       \
    "aggregates, keys and WHERE conditions reading both ends leave an edge aggregate to the rows")          \
  X(DisableEdgeAggregatePairReorder, "TORVEL_DISABLE_EDGE_AGGREGATE_PAIR_REORDER", Presence, Road,               \
    "counts over rows the far end leads walk them from the far end, not from the first node then reordered")    \
  X(DisableEdgeAggregateDistinctBits, "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_BITS", Presence, Road,               \
    "COUNT(DISTINCT ...) of far ends that each hold their own integer looks values up per group, not far ends")    \
  X(DisableEdgeAggregateLabelExpressions, "TORVEL_DISABLE_EDGE_AGGREGATE_LABEL_EXPRESSIONS", Presence, Road,       \
    "an edge aggregate takes an edge of one label only, not K|L, !K, K&L or any label")                           \
  X(DisableEdgeAggregateDistinctElements, "TORVEL_DISABLE_EDGE_AGGREGATE_DISTINCT_ELEMENTS", Presence, Road,       \
    "COUNT(DISTINCT v) of a node or edge variable of the pattern leaves an edge aggregate to the rows")           \
  X(DisableColumnTopk, "TORVEL_DISABLE_COLUMN_TOPK", Presence, Road,                                               \
    "ORDER BY node properties LIMIT k makes a row for every node")                                                 \
  X(DisableTopkStateSkip, "TORVEL_DISABLE_TOPK_STATE_SKIP", Presence, Road,                                        \
    "the column top-k tests every node against the heap's bound")                                                  \
  X(OrderbyForce, "TORVEL_ORDERBY_FORCE", Text, Road, "topk, pdqsort or driftsort: forces the road of ORDER BY")   \
  X(DisableRowsByElement, "TORVEL_DISABLE_ROWS_BY_ELEMENT", Presence, Road,                                        \
    "a large result is converted in row order, not grouped by its first element column")                          \
  X(DisableProjectionReads, "TORVEL_DISABLE_PROJECTION_READS", Presence, Road,                                    \
    "RETURN items are evaluated by name for every row, each row a vector of values")                              \
  /* Shortest paths */                                                                                             \
  X(DisableShortestBfs, "TORVEL_DISABLE_SHORTEST_BFS", Presence, Road,                                             \
    "shortest-path selectors without the dedicated breadth-first search")                                         \
  X(DisableEndpointMemo, "TORVEL_DISABLE_ENDPOINT_MEMO", Presence, Road,                                          \
    "a pinned subquery's search lists its unpinned end again for every binding")                                  \
  X(DisableShortestMeet, "TORVEL_DISABLE_SHORTEST_MEET", Presence, Road,                                         \
    "ANY SHORTEST between two single nodes searches from one end only, not from both until they meet")         \
  X(DisableShortestWalks, "TORVEL_DISABLE_SHORTEST_WALKS", Presence, Road,                                       \
    "SHORTEST k PATHS takes the search by path length instead of reaching each node k times")                  \
  X(DisableLayeredSearch, "TORVEL_DISABLE_LAYERED_SEARCH", Presence, Road,                                       \
    "a pinned subquery's search of at least 2 edges lists its walks instead of searching over (node, laps)")        \
  X(DisableShortestDepths, "TORVEL_DISABLE_SHORTEST_DEPTHS", Presence, Road,                                       \
    "a shortest search whose RETURN needs only counts lists its paths")                                           \
  X(DisableShortestLabelSkip, "TORVEL_DISABLE_SHORTEST_LABEL_SKIP", Presence, Road,                                \
    "the search tests each edge's label instead of skipping by the label's bitmap")                               \
  X(DisableShortestBottomUp, "TORVEL_DISABLE_SHORTEST_BOTTOM_UP", Presence, Road,                                  \
    "every level is expanded from its own edges")                                                                  \
  X(DisableShortestWideStep, "TORVEL_DISABLE_SHORTEST_WIDE_STEP", Presence, Road,                                  \
    "wide levels are expanded with a branch per edge")                                                             \
  X(DisableShortestLevelDiff, "TORVEL_DISABLE_SHORTEST_LEVEL_DIFF", Presence, Road,                                \
    "a large level is sorted from its list instead of read from the marks")                                       \
  X(DisableShortestUnlistedLevel, "TORVEL_DISABLE_SHORTEST_UNLISTED_LEVEL", Presence, Road,                        \
    "a wide level also lists its new nodes")                                                                       \
  X(DisableBareEndpoints, "TORVEL_DISABLE_BARE_ENDPOINTS", Presence, Road,                                         \
    "a search's lone end node is tested as a pattern")                                                             \
  /* Vector search */                                                                                              \
  X(VecStrategy, "TORVEL_VEC_STRATEGY", Text, User, "the NEAREST strategy")                                        \
  X(VecSource, "TORVEL_VEC_SOURCE", Text, User, "the NEAREST candidate source")                                    \
  X(VecLevel, "TORVEL_VEC_LEVEL", Text, User, "the join level NEAREST ranks at")                                   \
  X(VecTauEps, "TORVEL_VEC_TAU_EPS", Text, User, "the stopping slack of the distance cut")                         \
  X(DisableMemoCuts, "TORVEL_DISABLE_MEMO_CUTS", Presence, Road, "no memo cuts in the ranked join")                \
  X(DebugVec, "TORVEL_DEBUG_VEC", Presence, User, "statistics of each nearest-neighbour search on stderr")         \
  X(DisableLabelListProbe, "TORVEL_DISABLE_LABEL_LIST_PROBE", Presence, Road,                                      \
    "NEAREST over one label searches without asking the label list first")                                        \
  X(DisableFlatMemo, "TORVEL_DISABLE_FLAT_MEMO", Presence, Road, "the memo road keeps a map of prefixes")           \
  X(DisableCandidateSearch, "TORVEL_DISABLE_CANDIDATE_SEARCH", Presence, Road,                                     \
    "the interleave road keeps a set of candidates")                                                               \
  X(DisableHnswFastStep, "TORVEL_DISABLE_HNSW_FAST_STEP", Presence, Road, "fresh HNSW buffers, no prefetch")        \
  X(DisableHnswSplitQueue, "TORVEL_DISABLE_HNSW_SPLIT_QUEUE", Presence, Road, "one HNSW queue")                     \
  X(DisableHnswEarlyFetch, "TORVEL_DISABLE_HNSW_EARLY_FETCH", Presence, Road,                                      \
    "each HNSW list is fetched after the row before it")

// Enumerators are numbered from 0 in the order of the list above, and that number is the index
// used for the table, both bitsets and the texts. AutoIndexKinds is 0, DisableAutoIndexes 1,
// DisableVectors 2. Inserting an entry shifts the number of every later one, so refer to a switch
// by its enumerator and do not keep the number anywhere that outlives a build. With one byte
// underneath, the list can grow to 256 entries; one more would not compile.
enum class Switch : std::uint8_t {
// Takes the five arguments of an entry and keeps the first, so that the list expands to bare
// enumerators separated by commas; the comma after the last one is allowed in an enum. The
// identifier is pasted in as written, which means that it must be a valid C++ name and must occur
// once in the list, or the enum fails to compile. The macro is undefined right after use, so the
// helper name does not leak into files that include this header.
#define TORVEL_SWITCH_ID(id, name, kind, audience, rule) id,
  // This is the first of two expansions of the same list; the other fills kSwitchTable. Because
  // both walk the entries in the same order, an enumerator's number and its row in the table agree
  // without any code to match them up. An entry written by hand into one place and not the other
  // would break that, and every later lookup would land on a neighbour's row. Add or remove
  // switches in the list alone.
  TORVEL_SWITCHES(TORVEL_SWITCH_ID)
#undef TORVEL_SWITCH_ID
};

// One row of the table, kept as a plain aggregate so that the whole table can be a compile-time
// constant. The rows are filled by position, not by field name, so the order of the fields here
// must match the braces in TORVEL_SWITCH_INFO. Most mix-ups fail to compile because the types
// differ, but `name` and `rule` share a type: swapped, they would compile, and from_env would ask
// the environment for a variable named like a sentence.
struct SwitchInfo {
  // Equals the row's own index in kSwitchTable. It is stored all the same so that code looping
  // over the rows, as from_env does, can pass a typed Switch on to with() instead of casting a
  // loop counter. If a row's id and its position ever differed, from_env would look up the
  // variable named in one row, while with() would judge its value by the kind found in another.
  Switch id;
  // The variable's exact name in the environment, prefix included. from_env hands name.data()
  // straight to getenv, which reads up to a NUL, so this must view a whole string literal: a view
  // cut out of a longer string would make getenv search for the longer name. Names must also
  // differ between entries. The compiler rejects a repeated identifier but not a repeated name,
  // and two entries with one name would both be set by the same variable.
  std::string_view name;
  // The field that with() reads to decide whether a value is accepted and whether it turns the
  // switch on. Changing an entry's kind therefore changes which values users and tests can give
  // it. Moving DisableLtjDelta from One to Presence, for instance, would make "0" or an empty
  // value turn the delta layer off, where today both count as unset. Moving an entry to Text would
  // make on() false for it whatever its value, so its callers would have to use text().
  SwitchKind kind;
  // Sorts the entries for code that walks the table, such as a test that runs a query once for
  // each road. Such a loop can filter on this field and then build a snapshot per entry with
  // with(), leaving the process environment alone. The value has no effect on how the switch
  // behaves once it is set, so moving an entry between the two audiences changes which loops pick
  // it up, not what the variable does.
  SwitchAudience audience;
  // A sentence for people, not parsed by from_env or with(). For a switch that disables something
  // it tells what happens while the switch is on, so "no vector sidecars attached at open"
  // describes the state after setting the variable, not the default. For Text variables it names
  // values or the subject instead. Commas inside the sentence do not split the macro's arguments,
  // because it is a single string literal; a comma outside the quotes would count as a sixth
  // argument and fail to compile.
  std::string_view rule;
};

// The second expansion of the list, one row per entry in enum order. The first row comes out as
// Switch::AutoIndexKinds, its name, SwitchKind::Text, SwitchAudience::User and its rule. The macro
// adds the enum prefixes itself, so a misspelt kind or audience in the list stops the build
// instead of yielding a wrong row. Being inline and constexpr, the table is one object shared by
// every file that includes this header, and it can be read during static initialisation without
// any concern about order.
inline constexpr SwitchInfo kSwitchTable[] = {
#define TORVEL_SWITCH_INFO(id, name, kind, audience, rule) \
  {Switch::id, name, SwitchKind::kind, SwitchAudience::audience, rule},
    TORVEL_SWITCHES(TORVEL_SWITCH_INFO)
#undef TORVEL_SWITCH_INFO
};

// Taken from the table instead of written out, so it follows the list by itself. It fixes the
// length of both bitsets and of the text array in Switches, and with them the size and layout of
// that class. Adding an entry thus changes the layout for everything that holds or passes a
// Switches, and all code that does so has to be rebuilt against the same list. It has to stay a
// compile-time constant, since template arguments depend on it.
inline constexpr std::size_t kSwitchCount = std::size(kSwitchTable);

// A direct index, with no search, which works because row and enumerator share their number:
// switch_info(Switch::DisableVectors) reads row 2. There is no range check, so `s` must be one of
// the declared enumerators; a Switch cast from some larger integer would read past the end of the
// table. The reference points into the constant table and stays valid for the whole run, so
// callers may keep it. It can also be used in constant expressions, for example in a
// static_assert.
constexpr const SwitchInfo& switch_info(Switch s) { return kSwitchTable[static_cast<std::size_t>(s)]; }

// The values of every switch at one moment. Cheap to consult (a bit per switch); copying it
// copies the texts of the Text variables that were set.
class Switches {
 public:
  // Every switch unset: the default ways of running.
  Switches() = default;
  // The environment as it is now: each variable read once.
  static Switches from_env();

  // Whether a Presence or One switch is on. REQUIRES: not a Text variable.
  bool on(Switch s) const { return on_[static_cast<std::size_t>(s)]; }
  // The value of a variable (any kind); none when unset, not valid UTF-8, or, for a One switch,
  // not "1".
  std::optional<std::string_view> text(Switch s) const {
    // The same number addresses set_ and texts_, so both describe one variable. As in on(), the
    // index is not checked against kSwitchCount. Unlike on(), this function suits every kind. For
    // Presence switches it returns whatever text was given, which says nothing about the switch
    // being off: DisableVectors set to "0" returns "0" here while on() is true. Code that wants to
    // know whether such a switch acts must ask on() and not interpret the text.
    const std::size_t i = static_cast<std::size_t>(s);
    // Asks the bit and not whether the text is empty, because a variable can be set to nothing.
    // LtjRepr given "" yields an engaged optional holding an empty view, whereas an unset LtjRepr
    // yields nullopt, and a caller may want to treat the two differently. A One switch given "0"
    // also ends here, since with() clears its bit. Callers must test the optional before reading
    // it; nullopt is the ordinary answer for a variable nobody set.
    if (!set_[i]) return std::nullopt;
    // The view points into this object's own string and copies nothing. It stays valid while this
    // Switches lives and is not assigned to, so do not take it from a temporary: the view from
    // Switches::from_env().text(s) dangles once the full expression ends. Moving or copying the
    // snapshot does not carry the view along either, since the new object has its own strings.
    // Copy the text into a std::string when it must outlive the snapshot.
    return std::string_view(texts_[i]);
  }
  // This snapshot with `s` set to `value` (none: unset), as the environment would give it.
  Switches with(Switch s, std::optional<std::string_view> value) const;

 private:
  // Worked out by with() when a value is stored, so that on() is a single bit test and no string
  // is compared while a query runs. A set bit here implies the same bit in set_, but not the
  // reverse: a Text variable has set_ true and this false. That is why on() excludes Text
  // variables, for which it would answer false even though a value is present. Any new way of
  // changing a snapshot must keep the two bitsets in step.
  std::bitset<kSwitchCount> on_;   // the switch acts
  // Needed beside the texts because an empty string alone cannot tell "set to nothing" from "not
  // set". with() clears this bit when it is given no value, and also for a One switch given
  // anything but "1". from_env leaves the bit false for a variable that is missing or not valid
  // UTF-8, by skipping it. A default-constructed snapshot has all bits clear, which is the state
  // from_env starts from.
  std::bitset<kSwitchCount> set_;  // the variable holds a value it accepts
  // Owned copies, so the snapshot does not depend on the buffer that getenv returned, which a
  // later change to the environment may overwrite. An entry whose set_ bit is clear holds an empty
  // string: with() clears the old text together with both bits, so no stale value lingers. The
  // text is kept for all kinds, not just Text ones. Since with() returns a changed copy of the
  // whole snapshot, each call copies this array too; pass a Switches by reference in code that
  // runs often.
  std::array<std::string, kSwitchCount> texts_;
};

}  // namespace torvel::util
