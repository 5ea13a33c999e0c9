#!/usr/bin/env python3
"""Spellings benchmark: everyday questions over a person graph, each asked in several spellings
(written from either end, a filter here or there, a comma join or a path or two MATCH clauses,
a property map or a WHERE), printed side by side. A question is answered as fast as its fastest
spelling when every spelling runs within 1.5x of it; a ratio above that is marked '!'.

Every spelling of a question must give the same answer (as a sorted list of rows, or in order
where ORDER BY fixes it): a MISMATCH line says where one does not. A few entries are marked
"variants": one shape with another argument (an integer, a float or a text property; with and
without ORDER BY; an edge property or a node property), whose answers differ but whose work is
the same; their answers are not compared, their times are.

The graph (bench/gen_rich.py, from gen_graph.py's persons and Knows edges): N persons with an
integer `age`, a float `score`, a text `city` (300 of them) and a text `name`; M Knows edges
with an integer `since` (2000..2024); 0.3 M Likes edges. Beside it the same persons and Knows
edges without Likes ("plain"), for the one-label graph. Both are imported once into --data.

Each graph size runs in one worker process holding the connections: for each spelling one run
that is not timed (it gives the answer and builds what the connection caches), then the minimum
of --runs runs. --rounds repeats everything, the spellings in alternating order, and keeps each
minimum. A run slower than --timeout kills the worker (a fresh one goes on with the next
spelling), is printed as '>Ns' and is not run again in later rounds.

With --peer FILE, a column of a peer's figures (ms) and the ratio to it; the file:
  {"note": "...", "figures": {"100000/1000000": {"question": ms, "question/spelling": ms}}}
(a question's figure stands for each of its spellings).

Usage: bench/spellings.py [--module DIR] [--data DIR] [--sizes 100k/1M,1M/5M] [--runs 3]
       [--rounds 1] [--only SUBSTR,...] [--timeout 60] [--peer FILE] [--show] [--progress] [--check]
--check runs every spelling once on a 300-person graph: every query must run without an error or
a warning, the spellings of each question must agree, and no text may be one of those of
bench/per_row.py or bench/joins.py.
"""
import argparse
import hashlib
import importlib.util
import json
import math
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import gen_rich  # noqa: E402

LIMIT_RATIO = 1.5
# Answers up to this many rows travel whole from the worker (a mismatch shows them); larger
# ones as a digest.
WHOLE_ROWS = 200

# Python-side steps a spelling's rows go through before they are compared (not timed): the
# user's own filter where the language has no spelling for it (no HAVING).
POST = {
    "degree_over_15": lambda rows: [{"id": r["id"]} for r in rows if r["d"] > 15],
}


def S(name, query, graph="rich", post=None):
    return {"name": name, "query": query, "graph": graph, "post": post}


def Q(name, title, *spellings, ordered=False, variants=False):
    return {"name": name, "title": title, "spellings": list(spellings), "ordered": ordered, "variants": variants}


KNOWS = "MATCH (a:Person)-[:Knows]->(b:Person)"
KNOWS_REV = "MATCH (b:Person)<-[:Knows]-(a:Person)"

QUESTIONS = [
    # Keys on either end of the edge.
    Q("indeg_top10", "top-10 in-degree, keyed on the edge's target",
      S("fwd", f"{KNOWS} RETURN b.id AS id, count(*) AS d GROUP BY b.id ORDER BY d DESC, id LIMIT 10"),
      S("rev", f"{KNOWS_REV} RETURN b.id AS id, count(*) AS d GROUP BY b.id ORDER BY d DESC, id LIMIT 10"),
      S("anon", "MATCH (:Person)-[:Knows]->(b:Person) RETURN b.id AS id, count(*) AS d GROUP BY b.id "
                "ORDER BY d DESC, id LIMIT 10"),
      ordered=True),
    Q("outdeg_top5", "top-5 out-degree, the far end anonymous",
      S("fwd", "MATCH (a:Person)-[:Knows]->(:Person) RETURN a.id AS id, count(*) AS d GROUP BY a.id "
               "ORDER BY d DESC, id LIMIT 5"),
      S("rev", "MATCH (:Person)<-[:Knows]-(a:Person) RETURN a.id AS id, count(*) AS d GROUP BY a.id "
               "ORDER BY d DESC, id LIMIT 5"),
      ordered=True),
    Q("by_far_age", "edges counted by the far end's age",
      S("fwd", f"{KNOWS} RETURN b.age AS age, count(*) AS c GROUP BY b.age"),
      S("rev", f"{KNOWS_REV} RETURN b.age AS age, count(*) AS c GROUP BY b.age"),
      S("rev_anon", "MATCH (b:Person)<-[:Knows]-(:Person) RETURN b.age AS age, count(*) AS c GROUP BY b.age")),
    Q("by_near_city", "edges counted by the near end's city (a text key)",
      S("fwd", f"{KNOWS} RETURN a.city AS city, count(*) AS c GROUP BY a.city"),
      S("rev", f"{KNOWS_REV} RETURN a.city AS city, count(*) AS c GROUP BY a.city")),
    Q("avg_score_by_age", "avg of the far end's score (float) by the near end's age",
      S("fwd", f"{KNOWS} RETURN a.age AS age, avg(b.score) AS m GROUP BY a.age"),
      S("rev", f"{KNOWS_REV} RETURN a.age AS age, avg(b.score) AS m GROUP BY a.age")),
    Q("far_city_minmax", "by the far end's city: max near age, min near score",
      S("fwd", f"{KNOWS} RETURN b.city AS city, max(a.age) AS hi, min(a.score) AS lo GROUP BY b.city"),
      S("rev", f"{KNOWS_REV} RETURN b.city AS city, max(a.age) AS hi, min(a.score) AS lo GROUP BY b.city")),
    Q("by_two_ages", "edges counted by two keys a.age, b.age",
      S("fwd", f"{KNOWS} RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY a.age, b.age"),
      S("keys_swapped", f"{KNOWS} RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY b.age, a.age"),
      S("rev", f"{KNOWS_REV} RETURN a.age AS x, b.age AS y, count(*) AS n GROUP BY a.age, b.age")),

    # Filters on either end.
    Q("near_filter_avg", "count and avg over edges, WHERE on the near end",
      S("where", f"{KNOWS} WHERE a.age > 30 RETURN count(*) AS c, avg(b.age) AS m"),
      S("rev", f"{KNOWS_REV} WHERE a.age > 30 RETURN count(*) AS c, avg(b.age) AS m"),
      S("inline", "MATCH (a:Person WHERE a.age > 30)-[:Knows]->(b:Person) RETURN count(*) AS c, avg(b.age) AS m")),
    Q("far_filter_avg", "count and avg over edges, WHERE on the far end",
      S("where", f"{KNOWS} WHERE b.age > 30 RETURN count(*) AS c, avg(a.age) AS m"),
      S("rev", f"{KNOWS_REV} WHERE b.age > 30 RETURN count(*) AS c, avg(a.age) AS m"),
      S("inline", "MATCH (a:Person)-[:Knows]->(b:Person WHERE b.age > 30) RETURN count(*) AS c, avg(a.age) AS m")),
    Q("both_ends_filter", "edges with a filter on each end",
      S("fwd", f"{KNOWS} WHERE a.age > 60 AND b.city = 'City_007' RETURN count(*) AS n"),
      S("swapped", f"{KNOWS} WHERE b.city = 'City_007' AND a.age > 60 RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.age > 60 AND b.city = 'City_007' RETURN count(*) AS n")),
    Q("city_map_where", "edges from one city: property map or WHERE",
      S("map", "MATCH (a:Person {city: 'City_001'})-[:Knows]->(b:Person) RETURN count(*) AS n"),
      S("where", f"{KNOWS} WHERE a.city = 'City_001' RETURN count(*) AS n"),
      S("rev_map", "MATCH (b:Person)<-[:Knows]-(a:Person {city: 'City_001'}) RETURN count(*) AS n")),
    Q("indeg_one", "in-degree of one node, the key on the far end",
      S("map", "MATCH (a:Person)-[:Knows]->(b:Person {id: 42}) RETURN count(*) AS n"),
      S("where", f"{KNOWS} WHERE b.id = 42 RETURN count(*) AS n"),
      S("rev_map", "MATCH (b:Person {id: 42})<-[:Knows]-(a:Person) RETURN count(*) AS n")),

    # Float and text arguments.
    Q("max_score", "highest score (float): aggregate or top-1",
      S("max", "MATCH (p:Person) RETURN max(p.score) AS s"),
      S("top1", "MATCH (p:Person) RETURN p.score AS s ORDER BY s DESC LIMIT 1")),
    Q("min_city", "first city (text): aggregate or top-1",
      S("min", "MATCH (p:Person) RETURN min(p.city) AS c"),
      S("top1", "MATCH (p:Person) RETURN p.city AS c ORDER BY c LIMIT 1")),
    Q("node_sum_types", "sum and avg over nodes: an int or a float property",
      S("int", "MATCH (p:Person) RETURN sum(p.age) AS s, avg(p.age) AS m"),
      S("float", "MATCH (p:Person) RETURN sum(p.score) AS s, avg(p.score) AS m"),
      variants=True),
    Q("node_minmax_types", "min and max over nodes: int, float, text",
      S("int", "MATCH (p:Person) RETURN min(p.age) AS lo, max(p.age) AS hi"),
      S("float", "MATCH (p:Person) RETURN min(p.score) AS lo, max(p.score) AS hi"),
      S("text", "MATCH (p:Person) RETURN min(p.city) AS lo, max(p.city) AS hi"),
      variants=True),
    Q("edge_sum_types", "sum over the far ends of edges: int or float",
      S("int", f"{KNOWS} RETURN sum(b.age) AS s"),
      S("float", f"{KNOWS} RETURN sum(b.score) AS s"),
      variants=True),
    Q("edge_minmax_types", "min and max of the far end by the near end's age: int, float, text",
      S("int", f"{KNOWS} RETURN a.age AS age, min(b.age) AS lo, max(b.age) AS hi GROUP BY a.age"),
      S("float", f"{KNOWS} RETURN a.age AS age, min(b.score) AS lo, max(b.score) AS hi GROUP BY a.age"),
      S("text", f"{KNOWS} RETURN a.age AS age, min(b.city) AS lo, max(b.city) AS hi GROUP BY a.age"),
      variants=True),

    # DISTINCT.
    Q("distinct_city_by_age", "count(DISTINCT b.city) by the near end's age",
      S("fwd", f"{KNOWS} RETURN a.age AS age, count(DISTINCT b.city) AS n GROUP BY a.age"),
      S("rev", f"{KNOWS_REV} RETURN a.age AS age, count(DISTINCT b.city) AS n GROUP BY a.age")),
    Q("city_list", "the cities: RETURN DISTINCT or GROUP BY",
      S("distinct", "MATCH (p:Person) RETURN DISTINCT p.city AS city"),
      S("group", "MATCH (p:Person) RETURN p.city AS city GROUP BY p.city")),
    Q("reached_from_old", "persons known by someone over 85",
      S("fwd", f"{KNOWS} WHERE a.age > 85 RETURN count(DISTINCT b.id) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.age > 85 RETURN count(DISTINCT b.id) AS n"),
      S("exists", "MATCH (b:Person) WHERE EXISTS { MATCH (a:Person)-[:Knows]->(b) WHERE a.age > 85 } "
                  "RETURN count(*) AS n")),

    # Edge properties.
    Q("since_count", "edges with since >= 2020",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE k.since >= 2020 RETURN count(*) AS n"),
      S("anon", "MATCH ()-[k:Knows]->() WHERE k.since >= 2020 RETURN count(*) AS n")),
    Q("by_since", "edges counted by since",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN k.since AS y, count(*) AS n GROUP BY k.since"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) RETURN k.since AS y, count(*) AS n GROUP BY k.since")),
    Q("since_eq", "edges with since = 2010: property map or WHERE",
      S("map", "MATCH (a:Person)-[k:Knows {since: 2010}]->(b:Person) RETURN count(*) AS n"),
      S("where", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since = 2010 RETURN count(*) AS n")),
    Q("edge_or_node_filter", "count over edges filtered on an edge property or a node property (~20%)",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 RETURN count(*) AS c"),
      S("node", f"{KNOWS} WHERE a.age >= 75 RETURN count(*) AS c"),
      variants=True),
    Q("edge_or_node_group", "edges counted by an edge property or a node property",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN k.since AS key, count(*) AS n GROUP BY k.since"),
      S("node", f"{KNOWS} RETURN a.age AS key, count(*) AS n GROUP BY a.age"),
      variants=True),
    Q("edge_or_node_sum_top", "top-5 sums per first node of an edge property or a node property",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN a.id AS id, sum(k.since) AS s GROUP BY a.id "
                "ORDER BY s DESC, id LIMIT 5"),
      S("node", f"{KNOWS} RETURN a.id AS id, sum(b.age) AS s GROUP BY a.id ORDER BY s DESC, id LIMIT 5"),
      variants=True),
    Q("edge_or_node_extremes", "MIN and MAX over all edges of an edge property or a node property",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN max(k.since) AS m, min(k.since) AS n"),
      S("node", f"{KNOWS} RETURN max(b.age) AS m, min(b.age) AS n"),
      variants=True),
    Q("edge_or_node_avg", "averages per node key of an edge property or a node property",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN a.age AS g, avg(k.since) AS s GROUP BY a.age"),
      S("node", f"{KNOWS} RETURN a.age AS g, avg(b.age) AS s GROUP BY a.age"),
      variants=True),
    Q("edge_or_node_filter_key", "edges counted by a far-end key under a filter on an edge or a node property",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 RETURN b.city AS c, count(*) AS n "
                "GROUP BY b.city"),
      S("node", f"{KNOWS} WHERE a.age >= 80 RETURN b.city AS c, count(*) AS n GROUP BY b.city"),
      variants=True),

    # Two edge labels in one graph.
    Q("hop1_labels", "1-hop Knows count, on the one-label graph and the two-label graph",
      S("plain", f"{KNOWS} RETURN count(*) AS n", graph="plain"),
      S("rich", f"{KNOWS} RETURN count(*) AS n"),
      S("rich_rev", f"{KNOWS_REV} RETURN count(*) AS n"),
      S("rich_anon", "MATCH ()-[:Knows]->() RETURN count(*) AS n")),
    Q("either_label", "edges of either label: a label disjunction, or any edge (the graph has the two)",
      S("disj", "MATCH (a:Person)-[:Knows|Likes]->(b:Person) RETURN count(*) AS n"),
      S("any", "MATCH (a:Person)-[]->(b:Person) RETURN count(*) AS n")),
    Q("either_label_group", "edges of either label by the far end's age",
      S("disj", "MATCH (a:Person)-[:Knows|Likes]->(b:Person) RETURN b.age AS g, count(*) AS n GROUP BY b.age"),
      S("any", "MATCH (a:Person)-[]->(b:Person) RETURN b.age AS g, count(*) AS n GROUP BY b.age")),
    Q("label_disj_count", "edges of either label by the near end's age",
      S("disj", "MATCH (a:Person)-[:Knows|Likes]->(b:Person) RETURN a.age AS g, count(*) AS n GROUP BY a.age"),
      S("any", "MATCH (a:Person)-[]->(b:Person) RETURN a.age AS g, count(*) AS n GROUP BY a.age")),
    Q("either_label_sum", "edges of either label: a float sum of the far end's score by the near end's city",
      S("disj", "MATCH (a:Person)-[:Knows|Likes]->(b:Person) RETURN a.city AS c, sum(b.score) AS s GROUP BY a.city"),
      S("any", "MATCH (a:Person)-[]->(b:Person) RETURN a.city AS c, sum(b.score) AS s GROUP BY a.city")),
    Q("not_likes_group", "edges other than Likes (the graph's other label is Knows) by the far end's age",
      S("neg", "MATCH (a:Person)-[:!Likes]->(b:Person) RETURN b.age AS g, count(*) AS n GROUP BY b.age"),
      S("label", "MATCH (a:Person)-[:Knows]->(b:Person) RETURN b.age AS g, count(*) AS n GROUP BY b.age")),
    Q("knows_and_likes", "pairs that know and like: path, comma join, two MATCH",
      S("path", "MATCH (a:Person)-[:Knows]->(b:Person)<-[:Likes]-(a) RETURN count(*) AS n"),
      S("comma", "MATCH (a:Person)-[:Knows]->(b:Person), (a)-[:Likes]->(b) RETURN count(*) AS n"),
      S("matches", "MATCH (a:Person)-[:Knows]->(b:Person) MATCH (a)-[:Likes]->(b) RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[:Likes]-(a:Person)-[:Knows]->(b) RETURN count(*) AS n")),
    Q("likes_by_far_age", "Likes edges counted by the far end's age",
      S("fwd", "MATCH (a:Person)-[:Likes]->(b:Person) RETURN b.age AS age, count(*) AS c GROUP BY b.age"),
      S("rev", "MATCH (b:Person)<-[:Likes]-(a:Person) RETURN b.age AS age, count(*) AS c GROUP BY b.age")),

    # ORDER BY over joins.
    Q("friends_by_name", "friends of one node ORDER BY name LIMIT 10",
      S("map", "MATCH (a:Person {id: 42})-[:Knows]->(f:Person) RETURN f.name AS name ORDER BY name LIMIT 10"),
      S("where", "MATCH (a:Person)-[:Knows]->(f:Person) WHERE a.id = 42 RETURN f.name AS name "
                 "ORDER BY name LIMIT 10"),
      S("rev", "MATCH (f:Person)<-[:Knows]-(a:Person {id: 42}) RETURN f.name AS name ORDER BY name LIMIT 10"),
      ordered=True),
    Q("friends_order_or_not", "friends of one node LIMIT 10, with and without ORDER BY",
      S("ordered", "MATCH (a:Person {id: 42})-[:Knows]->(f:Person) RETURN f.name AS name ORDER BY f.name LIMIT 10"),
      S("unordered", "MATCH (a:Person {id: 42})-[:Knows]->(f:Person) RETURN f.name AS name LIMIT 10"),
      variants=True),
    Q("city_top_edges", "edges from one city, top 10 by the far end's score",
      S("fwd", f"{KNOWS} WHERE a.city = 'City_003' RETURN a.id AS a, b.id AS b, b.score AS s "
               "ORDER BY s DESC, a, b LIMIT 10"),
      S("rev", f"{KNOWS_REV} WHERE a.city = 'City_003' RETURN a.id AS a, b.id AS b, b.score AS s "
               "ORDER BY s DESC, a, b LIMIT 10"),
      ordered=True),
    Q("fof_by_age", "friends of friends of one node, the 10 oldest",
      S("path", "MATCH (a:Person {id: 42})-[:Knows]->(b:Person)-[:Knows]->(c:Person) "
                "RETURN c.id AS id, c.age AS age ORDER BY age DESC, id LIMIT 10"),
      S("rev", "MATCH (c:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a:Person {id: 42}) "
               "RETURN c.id AS id, c.age AS age ORDER BY age DESC, id LIMIT 10"),
      S("matches", "MATCH (a:Person {id: 42})-[:Knows]->(b:Person) MATCH (b)-[:Knows]->(c:Person) "
                   "RETURN c.id AS id, c.age AS age ORDER BY age DESC, id LIMIT 10"),
      ordered=True),

    # OR and ranges.
    Q("or_count", "persons younger than 20 or older than 80",
      S("or", "MATCH (a:Person) WHERE a.age < 20 OR a.age > 80 RETURN count(*) AS n"),
      S("or_swapped", "MATCH (a:Person) WHERE a.age > 80 OR a.age < 20 RETURN count(*) AS n"),
      S("not_range", "MATCH (a:Person) WHERE NOT (a.age >= 20 AND a.age <= 80) RETURN count(*) AS n")),
    Q("range_count", "persons aged 20 to 29",
      S("ge_lt", "MATCH (a:Person) WHERE a.age >= 20 AND a.age < 30 RETURN count(*) AS n"),
      S("lt_ge", "MATCH (a:Person) WHERE a.age < 30 AND a.age >= 20 RETURN count(*) AS n"),
      S("gt_le", "MATCH (a:Person) WHERE a.age > 19 AND a.age <= 29 RETURN count(*) AS n")),
    Q("range_edges", "edges whose far end is aged 20 to 29",
      S("fwd", f"{KNOWS} WHERE b.age >= 20 AND b.age < 30 RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE b.age >= 20 AND b.age < 30 RETURN count(*) AS n")),
    Q("or_ends", "edges with a young person on either end",
      S("fwd", f"{KNOWS} WHERE a.age < 20 OR b.age < 20 RETURN count(*) AS n"),
      S("swapped", f"{KNOWS} WHERE b.age < 20 OR a.age < 20 RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.age < 20 OR b.age < 20 RETURN count(*) AS n")),
    Q("same_city", "edges whose two ends share a city (two text properties compared)",
      S("fwd", f"{KNOWS} WHERE a.city = b.city RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.city = b.city RETURN count(*) AS n"),
      S("swapped", f"{KNOWS} WHERE b.city = a.city RETURN count(*) AS n")),
    Q("older_pair", "edges whose near end is older than the far end (two integer properties compared)",
      S("fwd", f"{KNOWS} WHERE a.age > b.age RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.age > b.age RETURN count(*) AS n"),
      S("lt", f"{KNOWS} WHERE b.age < a.age RETURN count(*) AS n")),
    Q("text_eq_count", "persons of one city: WHERE, property map, constant first",
      S("where", "MATCH (p:Person) WHERE p.city = 'City_042' RETURN count(*) AS n"),
      S("map", "MATCH (p:Person {city: 'City_042'}) RETURN count(*) AS n"),
      S("first", "MATCH (p:Person) WHERE 'City_042' = p.city RETURN count(*) AS n")),
    Q("city_either_end", "edges with one city on either end (a text compared on two nodes)",
      S("fwd", f"{KNOWS} WHERE a.city = 'City_042' OR b.city = 'City_042' RETURN count(*) AS n"),
      S("swapped", f"{KNOWS} WHERE b.city = 'City_042' OR a.city = 'City_042' RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.city = 'City_042' OR b.city = 'City_042' RETURN count(*) AS n")),
    Q("same_city_of_one", "friends of one node in its own city (the pin on either end of the written edge)",
      S("fwd", "MATCH (a:Person {id: 7})-[:Knows]->(b:Person) WHERE a.city = b.city RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[:Knows]-(a:Person {id: 7}) WHERE b.city = a.city RETURN count(*) AS n")),
    Q("names_of_few", "names of the persons an age test lets few through, in name order",
      S("gt", "MATCH (p:Person) WHERE p.age > 88 RETURN p.name AS n ORDER BY n LIMIT 20"),
      S("eq", "MATCH (p:Person) WHERE p.age = 89 RETURN p.name AS n ORDER BY n LIMIT 20"),
      S("map", "MATCH (p:Person {age: 89}) RETURN p.name AS n ORDER BY n LIMIT 20")),
    Q("names_of_many", "names of the persons an age test lets most through, in name order",
      S("gt", "MATCH (p:Person) WHERE p.age > 20 RETURN p.name AS n ORDER BY n LIMIT 20"),
      S("ge", "MATCH (p:Person) WHERE p.age >= 21 RETURN p.name AS n ORDER BY n LIMIT 20"),
      S("inline", "MATCH (p:Person WHERE p.age > 20) RETURN p.name AS n ORDER BY n LIMIT 20")),
    Q("or_text", "persons of two cities (ids)",
      S("or", "MATCH (p:Person) WHERE p.city = 'City_010' OR p.city = 'City_020' RETURN p.id AS id"),
      S("or_swapped", "MATCH (p:Person) WHERE p.city = 'City_020' OR p.city = 'City_010' RETURN p.id AS id"),
      S("in", "MATCH (p:Person) WHERE p.city IN ['City_010', 'City_020'] RETURN p.id AS id")),
    Q("ages_in_list", "persons of three ages: IN a list or ORs",
      S("in", "MATCH (p:Person) WHERE p.age IN [10, 20, 30] RETURN count(*) AS n"),
      S("or", "MATCH (p:Person) WHERE p.age = 10 OR p.age = 20 OR p.age = 30 RETURN count(*) AS n")),
    Q("id_one_in_list", "in-degree of one node: an equality, a list of one, an OR of the same",
      S("eq", f"{KNOWS} WHERE b.id = 42 RETURN count(*) AS n"),
      S("in", f"{KNOWS} WHERE b.id IN [42] RETURN count(*) AS n"),
      S("or", f"{KNOWS} WHERE b.id = 42 OR b.id = 42 RETURN count(*) AS n")),
    Q("count_of_var", "edges counted: count(*), count of the far end, count of the edge",
      S("star", f"{KNOWS} RETURN count(*) AS n"),
      S("far", f"{KNOWS} RETURN count(b) AS n"),
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN count(k) AS n")),
    Q("top_out_degree_var", "top-5 out-degree: count(*) or count of the far end",
      S("star", f"{KNOWS} RETURN a.id AS id, count(*) AS n GROUP BY a.id ORDER BY n DESC, id LIMIT 5"),
      S("far", f"{KNOWS} RETURN a.id AS id, count(b) AS n GROUP BY a.id ORDER BY n DESC, id LIMIT 5")),
    Q("distinct_far_ages", "the far ends' ages: DISTINCT or GROUP BY",
      S("distinct", f"{KNOWS} RETURN DISTINCT b.age AS g"),
      S("group", f"{KNOWS} RETURN b.age AS g GROUP BY b.age")),
    Q("distinct_cities_top", "the first three cities with an edge: DISTINCT or GROUP BY, ordered",
      S("distinct", f"{KNOWS} RETURN DISTINCT a.city AS c ORDER BY c LIMIT 3"),
      S("group", f"{KNOWS} RETURN a.city AS c GROUP BY a.city ORDER BY c LIMIT 3")),
    Q("top_edge_rows", "top-5 edges by the far end's age: written from either end",
      S("fwd", f"{KNOWS} RETURN a.id AS id, b.id AS x, b.age AS s ORDER BY s DESC, id, x LIMIT 5"),
      S("rev", f"{KNOWS_REV} RETURN a.id AS id, b.id AS x, b.age AS s ORDER BY s DESC, id, x LIMIT 5"),
      ordered=True),
    Q("pinned_groups", "the ages of one person's followers: an equality, a list of one, the property map",
      S("eq", f"{KNOWS} WHERE b.id = 77 RETURN a.age AS g, count(*) AS n GROUP BY a.age"),
      S("in", f"{KNOWS} WHERE b.id IN [77] RETURN a.age AS g, count(*) AS n GROUP BY a.age"),
      S("map", "MATCH (a:Person)-[:Knows]->(b:Person {id: 77}) RETURN a.age AS g, count(*) AS n GROUP BY a.age")),
    Q("pinned_two_hop", "friends of friends of one person: an equality, a list of one, written from the far end",
      S("eq", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.id = 9 RETURN c.id AS x"),
      S("in", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.id IN [9] RETURN c.id AS x"),
      S("rev", "MATCH (c:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a:Person {id: 9}) RETURN c.id AS x")),
    Q("pinned_middle_count", "2-hop walks through one person: an equality, a list of one",
      S("eq", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE b.id = 500 RETURN count(*) AS n"),
      S("in", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE b.id IN [500] RETURN count(*) AS n")),
    Q("pinned_edge_filter", "one person's recent friendships: an equality and an edge filter, or a list",
      S("eq", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE a.id = 31 AND k.since > 2010 RETURN sum(b.age) AS s"),
      S("in", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE a.id IN [31] AND k.since > 2010 RETURN sum(b.age) AS s"),
      S("map", "MATCH (a:Person {id: 31})-[k:Knows]->(b:Person) WHERE k.since > 2010 RETURN sum(b.age) AS s")),
    Q("search_in_subquery", "persons within three hops of one person: the search, or a VALUE of it per person",
      S("flat", "MATCH p = ANY SHORTEST (x:Person {id: 5})-[:Knows]->{1,3}(b) RETURN count(*) AS c"),
      S("value", "MATCH (x:Person {id: 5}) RETURN VALUE { MATCH p = ANY SHORTEST (x)-[:Knows]->{1,3}(b) "
                 "RETURN count(*) AS c } AS c")),
    Q("search_exists", "persons among the first 50 who reach person 7 within three hops",
      S("value", "MATCH (x:Person) WHERE x.id < 50 AND VALUE { MATCH p = ANY SHORTEST (x)-[:Knows]->{1,3}(b:Person {id: 7}) "
                 "RETURN count(*) AS c } > 0 RETURN count(*) AS n"),
      S("exists", "MATCH (x:Person) WHERE x.id < 50 AND EXISTS { MATCH ANY SHORTEST (x)-[:Knows]->{1,3}(b:Person {id: 7}) } "
                  "RETURN count(*) AS n")),
    Q("search_two_or_more", "old persons with a walk of two or three edges to person 7: EXISTS or VALUE",
      S("exists", "MATCH (x:Person) WHERE x.age > 88 AND EXISTS { MATCH ANY SHORTEST (x)-[:Knows]->{2,3}(b:Person {id: 7}) } "
                  "RETURN count(*) AS n"),
      S("value", "MATCH (x:Person) WHERE x.age > 88 AND VALUE { MATCH p = ANY SHORTEST (x)-[:Knows]->{2,3}(b:Person {id: 7}) "
                 "RETURN count(*) AS c } > 0 RETURN count(*) AS n"),
      S("rev", "MATCH (x:Person) WHERE x.age > 88 AND EXISTS { MATCH ANY SHORTEST (b:Person {id: 7})<-[:Knows]-{2,3}(x) } "
               "RETURN count(*) AS n")),
    Q("either_direction_path", "distance between two persons over Knows of either direction, from either end",
      S("fwd", "MATCH p = ANY SHORTEST (a:Person {id: 1})-[:Knows]-+(b:Person {id: 99}) RETURN path_length(p) AS l"),
      S("rev", "MATCH p = ANY SHORTEST (b:Person {id: 99})-[:Knows]-+(a:Person {id: 1}) RETURN path_length(p) AS l"),
      S("all", "MATCH p = ALL SHORTEST (a:Person {id: 1})-[:Knows]-+(b:Person {id: 99}) "
               "RETURN min(path_length(p)) AS l")),
    Q("k_shortest", "the lengths of the three shortest walks between two persons, from either end",
      S("fwd", "MATCH p = SHORTEST 3 PATHS (a:Person {id: 77})-[:Knows]->+(b:Person {id: 5000}) "
               "RETURN path_length(p) AS l ORDER BY l"),
      S("rev", "MATCH p = SHORTEST 3 PATHS (b:Person {id: 5000})<-[:Knows]-+(a:Person {id: 77}) "
               "RETURN path_length(p) AS l ORDER BY l"), ordered=True),
    Q("fof_exists", "persons with a friend of a friend over 88: EXISTS written from either end, or a VALUE",
      S("fwd", "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(b)-[:Knows]->(c) WHERE c.age > 88 } "
               "RETURN count(*) AS n"),
      S("rev", "MATCH (a:Person) WHERE EXISTS { MATCH (c)<-[:Knows]-(b)<-[:Knows]-(a) WHERE c.age > 88 } "
               "RETURN count(*) AS n"),
      S("value", "MATCH (a:Person) WHERE VALUE { MATCH (a)-[:Knows]->(b)-[:Knows]->(c) WHERE c.age > 88 "
                 "RETURN count(*) } > 0 RETURN count(*) AS n")),
    Q("ids_in_list", "names of five persons by id: IN a list, ORs, or the list inside the pattern",
      S("in", "MATCH (p:Person) WHERE p.id IN [1, 2, 3, 4, 5] RETURN p.name AS n"),
      S("or", "MATCH (p:Person) WHERE p.id = 1 OR p.id = 2 OR p.id = 3 OR p.id = 4 OR p.id = 5 RETURN p.name AS n"),
      S("inline", "MATCH (p:Person WHERE p.id IN [1, 2, 3, 4, 5]) RETURN p.name AS n")),
    Q("far_ids_in_list", "edges into five persons by id, and their sources' names: IN a list or ORs",
      S("in", f"{KNOWS} WHERE b.id IN [1, 2, 3, 4, 5] RETURN a.name AS n"),
      S("or", f"{KNOWS} WHERE b.id = 1 OR b.id = 2 OR b.id = 3 OR b.id = 4 OR b.id = 5 RETURN a.name AS n"),
      S("rev", f"{KNOWS_REV} WHERE b.id IN [5, 4, 3, 2, 1] RETURN a.name AS n")),
    Q("far_ages_in_list", "edges whose far end has one of three ages: IN a list or ORs",
      S("in", f"{KNOWS} WHERE b.age IN [10, 20, 30] RETURN count(*) AS n"),
      S("or", f"{KNOWS} WHERE b.age = 10 OR b.age = 20 OR b.age = 30 RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE b.age IN [30, 20, 10] RETURN count(*) AS n")),
    Q("by_computed_key", "edges counted by a key computed from the near end (age / 10)",
      S("alias", f"{KNOWS} RETURN a.age / 10 AS d, count(*) AS n GROUP BY d"),
      S("expr", f"{KNOWS} RETURN a.age / 10 AS d, count(*) AS n GROUP BY a.age / 10"),
      S("rev", f"{KNOWS_REV} RETURN a.age / 10 AS d, count(*) AS n GROUP BY d")),
    Q("avg_by_far_computed_key", "avg of the near end's score by a key computed from the far end",
      S("fwd", f"{KNOWS} RETURN b.age / 10 AS d, avg(a.score) AS m GROUP BY d"),
      S("rev", f"{KNOWS_REV} RETURN b.age / 10 AS d, avg(a.score) AS m GROUP BY d")),
    Q("max_age_pair", "max of an expression over both ends (a.age + b.age)",
      S("fwd", f"{KNOWS} RETURN max(a.age + b.age) AS m"),
      S("rev", f"{KNOWS_REV} RETURN max(a.age + b.age) AS m"),
      S("swapped", f"{KNOWS} RETURN max(b.age + a.age) AS m")),
    Q("score_product_sum", "float sum of a product over both ends, in the rows' order",
      S("fwd", f"{KNOWS} RETURN sum(a.score * b.score) AS s"),
      S("rev", f"{KNOWS_REV} RETURN sum(a.score * b.score) AS s")),
    Q("pair_max_by_end", "max(a.age + b.age) keyed on either end, WHERE on the other",
      S("near", f"{KNOWS} WHERE b.age > 50 RETURN a.age AS k, max(a.age + b.age) AS m GROUP BY a.age"),
      S("far", f"{KNOWS} WHERE a.age > 50 RETURN b.age AS k, max(a.age + b.age) AS m GROUP BY b.age"),
      S("near_rev", f"{KNOWS_REV} WHERE b.age > 50 RETURN a.age AS k, max(a.age + b.age) AS m GROUP BY a.age"),
      variants=True),
    Q("distinct_near_by_far_age", "count(DISTINCT a.id) by the far end's age",
      S("fwd", f"{KNOWS} RETURN b.age AS k, count(DISTINCT a.id) AS n GROUP BY b.age"),
      S("rev", f"{KNOWS_REV} RETURN b.age AS k, count(DISTINCT a.id) AS n GROUP BY b.age")),
    Q("distinct_age_by_city", "count(DISTINCT b.age) by the near end's city (a text key)",
      S("fwd", f"{KNOWS} RETURN a.city AS c, count(DISTINCT b.age) AS n GROUP BY a.city"),
      S("rev", f"{KNOWS_REV} RETURN a.city AS c, count(DISTINCT b.age) AS n GROUP BY a.city")),
    Q("distinct_far_node", "count(DISTINCT b) of the far node, or of its unique id",
      S("node", f"{KNOWS} RETURN count(DISTINCT b) AS n"),
      S("id", f"{KNOWS} RETURN count(DISTINCT b.id) AS n")),
    Q("distinct_far_node_by_age", "count(DISTINCT b) by the near end's age, or of b's unique id",
      S("node", f"{KNOWS} RETURN a.age AS g, count(DISTINCT b) AS n GROUP BY a.age"),
      S("id", f"{KNOWS} RETURN a.age AS g, count(DISTINCT b.id) AS n GROUP BY a.age")),
    Q("distinct_near_node_by_far_age", "count(DISTINCT a) by the far end's age, or of a's unique id",
      S("node", f"{KNOWS} RETURN b.age AS g, count(DISTINCT a) AS n GROUP BY b.age"),
      S("id", f"{KNOWS} RETURN b.age AS g, count(DISTINCT a.id) AS n GROUP BY b.age")),
    Q("distinct_edges", "count(DISTINCT k) of a directed edge, or its rows",
      S("edge", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN count(DISTINCT k) AS n"),
      S("rows", f"{KNOWS} RETURN count(*) AS n")),
    Q("distinct_nodes_scanned", "count(DISTINCT p) over a node scan, or of its unique id",
      S("node", "MATCH (p:Person) RETURN count(DISTINCT p) AS n"),
      S("id", "MATCH (p:Person) RETURN count(DISTINCT p.id) AS n")),
    Q("distinct_two_hops", "count(DISTINCT c) two hops away, or of c's unique id",
      S("node", "MATCH (a:Person)-[:Knows]->()-[:Knows]->(c) WHERE a.age = 30 RETURN count(DISTINCT c) AS n"),
      S("id", "MATCH (a:Person)-[:Knows]->()-[:Knows]->(c) WHERE a.age = 30 RETURN count(DISTINCT c.id) AS n")),

    # Many rows to Python.
    Q("rows_98k", "edge rows from persons under 25 (~98k at 100k/1M), three columns",
      S("fwd", f"{KNOWS} WHERE a.age < 25 RETURN a.id AS a, b.id AS b, b.age AS age"),
      S("rev", f"{KNOWS_REV} WHERE a.age < 25 RETURN a.id AS a, b.id AS b, b.age AS age"),
      S("le", f"{KNOWS} WHERE a.age <= 24 RETURN a.id AS a, b.id AS b, b.age AS age")),
    Q("rows_nodes", "every person: id, name, city",
      S("label", "MATCH (p:Person) RETURN p.id AS id, p.name AS name, p.city AS city"),
      S("nolabel", "MATCH (p) RETURN p.id AS id, p.name AS name, p.city AS city")),
    Q("rows_since", "edge rows of since = 2024 (~40k at 100k/1M), with the edge property",
      S("where", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b, "
                 "k.since AS y"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE k.since = 2024 RETURN a.id AS a, b.id AS b, "
               "k.since AS y"),
      S("map", "MATCH (a:Person)-[k:Knows {since: 2024}]->(b:Person) RETURN a.id AS a, b.id AS b, k.since AS y")),

    # Correlated subqueries.
    Q("degree_over_15", "persons with out-degree above 15: VALUE in WHERE, or GROUP BY (+ filter in Python)",
      S("value", "MATCH (a:Person) WHERE VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN count(*) } > 15 "
                 "RETURN a.id AS id"),
      S("group", "MATCH (a:Person)-[:Knows]->(x:Person) RETURN a.id AS id, count(*) AS d GROUP BY a.id",
        post="degree_over_15")),
    Q("degree_of_old", "out-degree of each person over 85: VALUE in RETURN, or OPTIONAL MATCH",
      S("value", "MATCH (a:Person) WHERE a.age > 85 RETURN a.id AS id, "
                 "VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN count(*) } AS d"),
      S("optional", "MATCH (a:Person) WHERE a.age > 85 OPTIONAL MATCH (a)-[:Knows]->(x:Person) "
                    "RETURN a.id AS id, count(x) AS d GROUP BY a.id")),
    Q("friends_mean_age_of_one", "the mean age of one person's friends: VALUE in RETURN, or the aggregate itself",
      S("value", "MATCH (a:Person {id: 42}) RETURN VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN avg(x.age) } AS m"),
      S("match", "MATCH (a:Person {id: 42})-[:Knows]->(x:Person) RETURN avg(x.age) AS m")),
    Q("friends_mean_age_by_age", "the mean age of the friends of each person of 33: VALUE in RETURN, or OPTIONAL MATCH",
      S("value", "MATCH (a:Person) WHERE a.age = 33 RETURN a.id AS id, "
                 "VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN avg(x.age) } AS m"),
      S("optional", "MATCH (a:Person) WHERE a.age = 33 OPTIONAL MATCH (a)-[:Knows]->(x:Person) "
                    "RETURN a.id AS id, avg(x.age) AS m GROUP BY a.id")),
    Q("max_far_score_per_person", "the best friend's score of each person, top 3: VALUE in RETURN, or GROUP BY",
      S("value", "MATCH (a:Person) RETURN a.id AS id, VALUE { MATCH (a)-[:Knows]->(x:Person) RETURN max(x.score) } AS m "
                 "ORDER BY m DESC, id LIMIT 3"),
      S("group", f"{KNOWS} RETURN a.id AS id, max(b.score) AS m GROUP BY a.id ORDER BY m DESC, id LIMIT 3"),
      ordered=True),
    Q("distinct_ages_ordered", "every age in order: DISTINCT or GROUP BY",
      S("distinct", "MATCH (p:Person) RETURN DISTINCT p.age AS g ORDER BY g"),
      S("group", "MATCH (p:Person) RETURN p.age AS g GROUP BY p.age ORDER BY g"),
      ordered=True),
    Q("since_mean_far_score", "the mean score of the far ends per year of the edge, from either end",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN k.since AS y, avg(b.score) AS s GROUP BY k.since ORDER BY y"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) RETURN k.since AS y, avg(b.score) AS s GROUP BY k.since ORDER BY y"),
      ordered=True),
    Q("city_friends_ordered", "the friends of the persons of one city, in name order, without a limit",
      S("fwd", "MATCH (a:Person)-[:Knows]->(b:Person) WHERE a.city = 'City_007' RETURN a.name AS n, b.id AS b ORDER BY n, b"),
      S("map", "MATCH (a:Person {city: 'City_007'})-[:Knows]->(b:Person) RETURN a.name AS n, b.id AS b ORDER BY n, b"),
      S("rev", "MATCH (b:Person)<-[:Knows]-(a:Person) WHERE a.city = 'City_007' RETURN a.name AS n, b.id AS b ORDER BY n, b"),
      ordered=True),
    Q("knows_old", "persons who know someone over 85: EXISTS or DISTINCT",
      S("exists", "MATCH (a:Person) WHERE EXISTS { MATCH (a)-[:Knows]->(x:Person) WHERE x.age > 85 } "
                  "RETURN count(*) AS n"),
      S("distinct", "MATCH (a:Person)-[:Knows]->(x:Person) WHERE x.age > 85 RETURN count(DISTINCT a.id) AS n")),
    Q("knows_no_old", "persons who know no one over 85: NOT EXISTS or VALUE = 0",
      S("not_exists", "MATCH (a:Person) WHERE NOT EXISTS { MATCH (a)-[:Knows]->(x:Person) WHERE x.age > 85 } "
                      "RETURN count(*) AS n"),
      S("value_zero", "MATCH (a:Person) WHERE VALUE { MATCH (a)-[:Knows]->(x:Person) WHERE x.age > 85 "
                      "RETURN count(*) } = 0 RETURN count(*) AS n")),

    # One conjunctive pattern: a path, a comma join, two MATCH clauses.
    Q("mutual", "pairs that know each other",
      S("path", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(a) RETURN count(*) AS n"),
      S("comma", "MATCH (a:Person)-[:Knows]->(b:Person), (b)-[:Knows]->(a) RETURN count(*) AS n"),
      S("matches", "MATCH (a:Person)-[:Knows]->(b:Person) MATCH (b)-[:Knows]->(a) RETURN count(*) AS n"),
      S("rev", "MATCH (a:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a) RETURN count(*) AS n")),
    Q("hop2_far_filter", "2-hop count, a filter on the far end",
      S("path", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE c.age < 20 RETURN count(*) AS n"),
      S("rev", "MATCH (c:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a:Person) WHERE c.age < 20 RETURN count(*) AS n"),
      S("comma", "MATCH (a:Person)-[:Knows]->(b:Person), (b)-[:Knows]->(c:Person) WHERE c.age < 20 "
                 "RETURN count(*) AS n"),
      S("matches", "MATCH (a:Person)-[:Knows]->(b:Person) MATCH (b)-[:Knows]->(c:Person) WHERE c.age < 20 "
                   "RETURN count(*) AS n")),
    Q("hop2_near_filter", "2-hop count, a filter on the near end",
      S("path", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.age < 20 RETURN count(*) AS n"),
      S("rev", "MATCH (c:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a:Person) WHERE a.age < 20 RETURN count(*) AS n"),
      S("inline", "MATCH (a:Person WHERE a.age < 20)-[:Knows]->(b:Person)-[:Knows]->(c:Person) "
                  "RETURN count(*) AS n")),

    # Arithmetic in conditions, items and keys, beside the plain spellings of the same answer.
    Q("age_gap", "edges whose far end is more than ten years older",
      S("plus", f"{KNOWS} WHERE a.age + 10 < b.age RETURN count(*) AS n"),
      S("minus", f"{KNOWS} WHERE b.age - a.age > 10 RETURN count(*) AS n"),
      S("right", f"{KNOWS} WHERE a.age < b.age - 10 RETURN count(*) AS n")),
    Q("age_gap_by_age", "edges whose far end is more than ten years older, counted by the near end's age",
      S("plus", f"{KNOWS} WHERE a.age + 10 < b.age RETURN a.age AS g, count(*) AS n GROUP BY a.age"),
      S("minus", f"{KNOWS} WHERE b.age - a.age > 10 RETURN a.age AS g, count(*) AS n GROUP BY a.age"),
      S("rev", f"{KNOWS_REV} WHERE a.age < b.age - 10 RETURN a.age AS g, count(*) AS n GROUP BY a.age")),
    Q("age_sum_groups", "edges counted by the sum of their two ends' ages",
      S("fwd", f"{KNOWS} RETURN a.age + b.age AS s, count(*) AS n GROUP BY a.age + b.age"),
      S("swapped", f"{KNOWS} RETURN b.age + a.age AS s, count(*) AS n GROUP BY b.age + a.age"),
      S("rev", f"{KNOWS_REV} RETURN a.age + b.age AS s, count(*) AS n GROUP BY a.age + b.age")),
    Q("younger_far_city_score", "mean near-end score by far city, where the near end is the younger",
      S("lt", f"{KNOWS} WHERE a.age < b.age RETURN b.city AS c, avg(a.score) AS s GROUP BY b.city"),
      S("gt", f"{KNOWS} WHERE b.age > a.age RETURN b.city AS c, avg(a.score) AS s GROUP BY b.city"),
      S("rev", f"{KNOWS_REV} WHERE a.age < b.age RETURN b.city AS c, avg(a.score) AS s GROUP BY b.city")),
    Q("since_before_age", "edges made before the near end's age plus 1960, counted by the far end's age",
      S("plus", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since < a.age + 1960 "
                "RETURN b.age AS g, count(*) AS n GROUP BY b.age"),
      S("minus", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since - a.age < 1960 "
                 "RETURN b.age AS g, count(*) AS n GROUP BY b.age"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE a.age + 1960 > k.since "
               "RETURN b.age AS g, count(*) AS n GROUP BY b.age")),
    Q("since_window", "edges made in 2020, 2021 or 2022, the window written five ways",
      S("range", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 AND k.since < 2023 RETURN count(*) AS n"),
      S("in", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since IN [2020, 2021, 2022] RETURN count(*) AS n"),
      S("or", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since = 2020 OR k.since = 2021 OR k.since = 2022 "
              "RETURN count(*) AS n"),
      S("not", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE NOT (k.since < 2020 OR k.since > 2022) RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE 2022 >= k.since AND 2020 <= k.since RETURN count(*) AS n")),
    Q("since_window_groups", "edges made in 2020 to 2022, counted by year, the window written three ways",
      S("range", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 AND k.since <= 2022 "
                 "RETURN k.since AS y, count(*) AS n GROUP BY k.since ORDER BY y"),
      S("in", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since IN [2020, 2021, 2022] "
              "RETURN k.since AS y, count(*) AS n GROUP BY k.since ORDER BY y"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE k.since > 2019 AND k.since < 2023 "
               "RETURN k.since AS y, count(*) AS n GROUP BY k.since ORDER BY y")),
    Q("double_age", "persons whose age doubled is over 150",
      S("times", "MATCH (a:Person) WHERE a.age * 2 > 150 RETURN count(*) AS n"),
      S("plain", "MATCH (a:Person) WHERE a.age > 75 RETURN count(*) AS n")),
    Q("young_count", "persons under 30: a CASE summed or a filtered count",
      S("case_sum", "MATCH (a:Person) RETURN sum(CASE WHEN a.age < 30 THEN 1 ELSE 0 END) AS young"),
      S("count", "MATCH (a:Person) WHERE a.age < 30 RETURN count(*) AS young")),
    Q("top_computed", "top-5 by a computed item or by the property it grows with",
      S("computed", "MATCH (a:Person) RETURN a.id AS id, a.age * 2 + 1 AS x ORDER BY x DESC, id LIMIT 5"),
      S("property", "MATCH (a:Person) RETURN a.id AS id, a.age * 2 + 1 AS x ORDER BY a.age DESC, a.id LIMIT 5"),
      ordered=True),
    Q("since_and_age", "recent edges from persons over 50: arithmetic on the edge and the near end",
      S("computed", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since - 2000 >= 20 AND a.age * 2 > 100 "
                    "RETURN count(*) AS n"),
      S("plain", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 AND a.age > 50 RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE a.age > 50 AND 2020 <= k.since RETURN count(*) AS n")),
    Q("ends_of_ages", "persons under 20 or over 80, counted",
      S("or", "MATCH (a:Person) WHERE a.age < 20 OR a.age > 80 RETURN count(*) AS n"),
      S("not_between", "MATCH (a:Person) WHERE NOT (a.age >= 20 AND a.age <= 80) RETURN count(*) AS n"),
      S("shifted", "MATCH (a:Person) WHERE a.age - 20 < 0 OR a.age - 80 > 0 RETURN count(*) AS n")),
    Q("likes_not_known", "likes between persons, where the one does not know the other",
      S("fwd", "MATCH (a:Person)-[:Likes]->(b:Person) WHERE NOT EXISTS { MATCH (a)-[:Knows]->(b) } RETURN count(*) AS n"),
      S("rev", "MATCH (b:Person)<-[:Likes]-(a:Person) WHERE NOT EXISTS { MATCH (b)<-[:Knows]-(a) } RETURN count(*) AS n")),
    Q("old_count", "persons 65 and over: a CASE counted or a filtered count",
      S("case_count", "MATCH (a:Person) RETURN count(CASE WHEN a.age >= 65 THEN 1 END) AS old"),
      S("count", "MATCH (a:Person) WHERE a.age >= 65 RETURN count(*) AS old")),
    Q("age_total", "the ages summed, with a default for a missing age or without",
      S("coalesce", "MATCH (a:Person) RETURN sum(coalesce(a.age, 0)) AS total"),
      S("plain", "MATCH (a:Person) RETURN sum(a.age) AS total")),
    Q("top_age_default", "top-5 by age with a default for a missing one, or by the property",
      S("coalesce", "MATCH (a:Person) RETURN a.id AS id ORDER BY coalesce(a.age, 0) DESC, a.id LIMIT 5"),
      S("property", "MATCH (a:Person) RETURN a.id AS id ORDER BY a.age DESC, a.id LIMIT 5"),
      ordered=True),
    Q("low_score_top", "top-5 by a negated score, or by the score the other way",
      S("negated", "MATCH (a:Person) RETURN a.id AS id ORDER BY a.score * -1 DESC, a.id LIMIT 5"),
      S("property", "MATCH (a:Person) RETURN a.id AS id ORDER BY a.score, a.id LIMIT 5"),
      ordered=True),
    Q("since_recent", "edges made from 2020 on, arithmetic on the edge's property",
      S("minus", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since - 2000 >= 20 RETURN count(*) AS n"),
      S("plain", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since >= 2020 RETURN count(*) AS n")),
    # Everyday questions written after the figures above were fast, to find what they miss.
    Q("oldest_friend_top", "the oldest friend's age per person, top 5",
      S("fwd", f"{KNOWS} RETURN a.id AS i, max(b.age) AS m GROUP BY i ORDER BY m DESC, i LIMIT 5"),
      S("rev", f"{KNOWS_REV} RETURN a.id AS i, max(b.age) AS m GROUP BY i ORDER BY m DESC, i LIMIT 5"), ordered=True),
    Q("same_age_edges", "edges between persons of one age",
      S("ab", f"{KNOWS} WHERE a.age = b.age RETURN count(*) AS n"),
      S("ba", f"{KNOWS} WHERE b.age = a.age RETURN count(*) AS n"),
      S("rev", f"{KNOWS_REV} WHERE a.age = b.age RETURN count(*) AS n")),
    Q("city_score", "persons of one city with a score over 500, the tests in any order",
      S("where", "MATCH (p:Person) WHERE p.city = 'City_117' AND p.score > 500.0 RETURN count(*) AS n"),
      S("map", "MATCH (p:Person {city: 'City_117'}) WHERE p.score > 500.0 RETURN count(*) AS n"),
      S("turned", "MATCH (p:Person) WHERE 500.0 < p.score AND 'City_117' = p.city RETURN count(*) AS n")),
    Q("avg_since_far_city", "the mean year of the edges by the far end's city",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) RETURN b.city AS c, avg(k.since) AS s GROUP BY c ORDER BY c LIMIT 5"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) RETURN b.city AS c, avg(k.since) AS s GROUP BY c ORDER BY c LIMIT 5"),
      ordered=True),
    Q("likes_old_by_age", "Likes of persons over 80, by the liker's age",
      S("fwd", "MATCH (a:Person)-[:Likes]->(b:Person) WHERE b.age > 80 RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY x"),
      S("rev", "MATCH (b:Person)<-[:Likes]-(a:Person) WHERE b.age > 80 RETURN a.age AS x, count(*) AS n GROUP BY x ORDER BY x"),
      S("inline", "MATCH (a:Person)-[:Likes]->(b:Person WHERE b.age > 80) RETURN a.age AS x, count(*) AS n GROUP BY x "
                  "ORDER BY x"), ordered=True),
    Q("top_score_of_age", "the 10 best scores among persons of 30",
      S("where", "MATCH (p:Person) WHERE p.age = 30 RETURN p.id AS i ORDER BY p.score DESC, p.id LIMIT 10"),
      S("map", "MATCH (p:Person {age: 30}) RETURN p.id AS i ORDER BY p.score DESC, p.id LIMIT 10"),
      S("inline", "MATCH (p:Person WHERE p.age = 30) RETURN p.id AS i ORDER BY p.score DESC, p.id LIMIT 10"), ordered=True),
    Q("two_hop_distinct_of_one", "persons two steps from one person",
      S("map", "MATCH (a:Person {id: 7})-[:Knows]->(b:Person)-[:Knows]->(c:Person) RETURN count(DISTINCT c) AS n"),
      S("where", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(c:Person) WHERE a.id = 7 RETURN count(DISTINCT c) AS n"),
      S("rev", "MATCH (c:Person)<-[:Knows]-(b:Person)<-[:Knows]-(a:Person {id: 7}) RETURN count(DISTINCT c) AS n")),
    Q("recent_by_near_city", "edges made after 2015, by the near end's city, top 3",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE k.since > 2015 RETURN a.city AS c, count(*) AS n GROUP BY c "
               "ORDER BY n DESC, c LIMIT 3"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE 2015 < k.since RETURN a.city AS c, count(*) AS n GROUP BY c "
               "ORDER BY n DESC, c LIMIT 3"), ordered=True),
    Q("no_likes", "persons who like no one: NOT EXISTS or a count of 0",
      S("not_exists", "MATCH (p:Person) WHERE NOT EXISTS { MATCH (p)-[:Likes]->(:Person) } RETURN count(*) AS n"),
      S("value", "MATCH (p:Person) WHERE VALUE { MATCH (p)-[:Likes]->(:Person) RETURN count(*) } = 0 RETURN count(*) AS n")),
    Q("min_friend_age_of_city", "the youngest friend of the persons of one city",
      S("where", f"{KNOWS} WHERE a.city = 'City_001' RETURN min(b.age) AS m"),
      S("map", "MATCH (b:Person)<-[:Knows]-(a:Person {city: 'City_001'}) RETURN min(b.age) AS m")),
    Q("recent_edges_of_age", "the latest edges of persons of 25",
      S("fwd", "MATCH (a:Person)-[k:Knows]->(b:Person) WHERE a.age = 25 RETURN a.id AS x, b.id AS y, k.since AS s "
               "ORDER BY s DESC, x, y LIMIT 10"),
      S("rev", "MATCH (b:Person)<-[k:Knows]-(a:Person) WHERE a.age = 25 RETURN a.id AS x, b.id AS y, k.since AS s "
               "ORDER BY s DESC, x, y LIMIT 10"), ordered=True),
    Q("score_band_by_city", "persons scored 100 to 200 by city, top 3: a range or NOT of OR",
      S("range", "MATCH (p:Person) WHERE p.score >= 100.0 AND p.score < 200.0 RETURN p.city AS c, count(*) AS n GROUP BY c "
                 "ORDER BY n DESC, c LIMIT 3"),
      S("not_or", "MATCH (p:Person) WHERE NOT (p.score < 100.0 OR p.score >= 200.0) RETURN p.city AS c, count(*) AS n "
                  "GROUP BY c ORDER BY n DESC, c LIMIT 3"), ordered=True),
    Q("older_friend_count_per_city", "edges to an older friend by the near end's city",
      S("fwd", f"{KNOWS} WHERE b.age > a.age RETURN a.city AS c, count(*) AS n GROUP BY c ORDER BY c LIMIT 3"),
      S("rev", f"{KNOWS_REV} WHERE a.age < b.age RETURN a.city AS c, count(*) AS n GROUP BY c ORDER BY c LIMIT 3"),
      ordered=True),
    Q("mutual_of_age", "mutual friendships of persons of 40",
      S("path", "MATCH (a:Person)-[:Knows]->(b:Person)-[:Knows]->(a) WHERE a.age = 40 RETURN count(*) AS n"),
      S("comma", "MATCH (a:Person {age: 40})-[:Knows]->(b:Person), (b)-[:Knows]->(a) RETURN count(*) AS n")),
    Q("thirty_knows_thirty", "persons of 30 who know one: EXISTS or DISTINCT",
      S("exists", "MATCH (a:Person {age: 30}) WHERE EXISTS { MATCH (a)-[:Knows]->(b:Person {age: 30}) } RETURN count(*) AS n"),
      S("distinct", "MATCH (a:Person {age: 30})-[:Knows]->(b:Person {age: 30}) RETURN count(DISTINCT a) AS n"),
      S("rev", "MATCH (b:Person {age: 30})<-[:Knows]-(a:Person {age: 30}) RETURN count(DISTINCT a) AS n")),
    Q("near_age_band_edges", "edges of persons in their twenties: a range, NOT of OR, or a list",
      S("range", f"{KNOWS} WHERE a.age >= 20 AND a.age <= 29 RETURN count(*) AS n"),
      S("not_or", f"{KNOWS} WHERE NOT (a.age < 20 OR a.age > 29) RETURN count(*) AS n"),
      S("list", f"{KNOWS} WHERE a.age IN [20, 21, 22, 23, 24, 25, 26, 27, 28, 29] RETURN count(*) AS n")),
    Q("knows_and_likes_same", "persons who know and like the same one",
      S("comma", "MATCH (a:Person)-[:Knows]->(b:Person), (a)-[:Likes]->(b) RETURN count(*) AS n"),
      S("matches", "MATCH (a:Person)-[:Likes]->(b:Person) MATCH (a)-[:Knows]->(b) RETURN count(*) AS n")),
    Q("distinct_friend_cities_of_age", "the cities of the friends of persons of 20",
      S("map", "MATCH (a:Person {age: 20})-[:Knows]->(b:Person) RETURN count(DISTINCT b.city) AS n"),
      S("rev", "MATCH (b:Person)<-[:Knows]-(a:Person) WHERE a.age = 20 RETURN count(DISTINCT b.city) AS n")),
    Q("score_sum_of_friends_top", "the friends' total score per person, top 3",
      S("fwd", f"{KNOWS} RETURN a.id AS i, sum(b.score) AS s GROUP BY i ORDER BY s DESC, i LIMIT 3"),
      S("rev", f"{KNOWS_REV} RETURN a.id AS i, sum(b.score) AS s GROUP BY i ORDER BY s DESC, i LIMIT 3"), ordered=True),
]


def parse_count(text):
    text = text.strip()
    scale = {"k": 1_000, "K": 1_000, "m": 1_000_000, "M": 1_000_000}.get(text[-1:], 1)
    return int(float(text[:-1] if scale != 1 else text) * scale)


def parse_sizes(text):
    sizes = []
    for part in text.split(","):
        n, m = part.split("/")
        sizes.append((parse_count(n), parse_count(m)))
    return sizes


def size_key(n, m):
    return f"{n}/{m}"


def size_label(n, m):
    def short(x):
        return f"{x // 1_000_000}M" if x % 1_000_000 == 0 else f"{x // 1000}k" if x % 1000 == 0 else str(x)
    return f"{short(n)}/{short(m)}"


# ---- the worker: one process per graph size, holding the connections --------------------------

def normalize(rows, ordered):
    """Rows as tuples of text (floats to 12 significant digits), sorted unless ordered."""
    out = []
    for r in rows:
        out.append(tuple(f"{v:.12g}" if isinstance(v, float) else repr(v) for v in r.values()))
    return out if ordered else sorted(out)


def answer_of(rows, ordered):
    norm = normalize(rows, ordered)
    digest = hashlib.sha1(repr(norm).encode()).hexdigest()
    return {"count": len(norm), "digest": digest, "rows": norm if len(norm) <= WHOLE_ROWS else None}


def worker():
    import warnings
    import torvel
    # The untimed run records the warnings; the timed ones print none.
    warnings.simplefilter("ignore")
    conns = {}
    for line in sys.stdin:
        req = json.loads(line)
        if "open" in req:
            t0 = time.perf_counter()
            for db in req["open"]:
                conns[db] = torvel.open(db)
            print(json.dumps({"opened": time.perf_counter() - t0}), flush=True)
            continue
        conn = conns[req["db"]]
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                t0 = time.perf_counter()
                rows = conn.execute(req["query"])
                first = time.perf_counter() - t0
        except BaseException as e:  # noqa: BLE001 - reported, the worker goes on
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)
            continue
        if req.get("post"):
            rows = POST[req["post"]](rows)
        ans = answer_of(rows, req["ordered"])
        ans["warnings"] = [str(w.message) for w in caught]
        del rows
        print(json.dumps({"first": first, "answer": ans}), flush=True)
        for _ in range(req["runs"]):
            t0 = time.perf_counter()
            rows = conn.execute(req["query"])
            t = time.perf_counter() - t0
            del rows
            print(json.dumps({"run": t}), flush=True)


class Worker:
    """The parent's end of a worker: requests in, one line a run out, each waited for at most
    `timeout` seconds. The databases are opened first, and that is not timed."""

    def __init__(self, module, dbs):
        env = dict(os.environ, PYTHONPATH=module)
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--worker"], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.ask({"open": sorted(set(dbs))})
        if self.next(None) is None:
            self.stop()
            sys.exit("the worker could not open the databases")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line)
        self.lines.put(None)

    def ask(self, req):
        self.proc.stdin.write(json.dumps(req) + "\n")
        self.proc.stdin.flush()

    def next(self, timeout):
        """The next reply, or None when the worker ended or took longer than timeout."""
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            return None
        return json.loads(line) if line is not None else None

    def died(self):
        """The worker's exit status when it has ended by itself, else None."""
        try:
            return self.proc.wait(timeout=1)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


# ---- the parent --------------------------------------------------------------------------------

def ensure_dbs(n, m, data, source, module):
    """The rich and plain databases of one size, generated and imported once."""
    dbs = {}
    rich_dir, plain_dir = gen_rich.generate(n, m, source, data)
    for graph, csv_dir in (("rich", rich_dir), ("plain", plain_dir)):
        db = os.path.join(data, f"{graph}_{n}_{m}.gdb")
        if not os.path.exists(db):
            print(f"importing {csv_dir} into {db}", flush=True)
            subprocess.run([sys.executable, "-c", "import sys, torvel; torvel.import_csv(sys.argv[1], sys.argv[2])",
                            db, csv_dir], check=True, env=dict(os.environ, PYTHONPATH=module))
        dbs[graph] = db
    return dbs


class Result:
    def __init__(self):
        self.best = None       # seconds
        self.timed_out = False
        self.error = None
        self.answer = None


def run_round(module, dbs, questions, runs, timeout, results, reverse, progress=False):
    """Runs every spelling not yet timed out once more, keeping each minimum in results."""
    w = None
    for q in questions:
        spellings = q["spellings"][::-1] if reverse else q["spellings"]
        for s in spellings:
            key = (q["name"], s["name"])
            r = results.setdefault(key, Result())
            if r.timed_out or r.error:
                continue
            if w is None:
                w = Worker(module, dbs.values())
            w.ask({"db": dbs[s["graph"]], "query": s["query"], "ordered": q["ordered"], "runs": runs,
                   "post": s["post"]})
            reply = w.next(timeout)
            if reply is None:
                status = w.died()
                if status is None:
                    r.timed_out = True
                else:
                    r.error = f"the worker process ended with status {status}"
                w.stop()
                w = None
            elif "error" in reply:
                r.error = reply["error"]
            if reply is None or "error" in reply:
                if progress:
                    print(f"  {q['name']}/{s['name']}: " + ("timed out" if r.timed_out else r.error),
                          file=sys.stderr, flush=True)
                continue
            r.answer = r.answer or reply["answer"]
            times = [reply["first"]] if runs == 0 else []
            for _ in range(runs):
                rep = w.next(timeout)
                if rep is None:
                    status = w.died()
                    if status is None:
                        r.timed_out = True
                    else:
                        r.error = f"the worker process ended with status {status}"
                    w.stop()
                    w = None
                    break
                times.append(rep["run"])
            if times:
                t = min(times)
                r.best = t if r.best is None else min(r.best, t)
            if progress:
                done = fmt_ms(min(times) * 1e3) if times else "-"
                print(f"  {q['name']}/{s['name']}: {done}" + (" (timed out)" if r.timed_out else ""),
                      file=sys.stderr, flush=True)
    if w is not None:
        w.stop()


def load_peer(path):
    if not path:
        return None, {}
    with open(path) as f:
        doc = json.load(f)
    return doc.get("note"), doc.get("figures", {})


def peer_figure(peer, size, question, spelling):
    figs = peer.get(size, {})
    return figs.get(f"{question}/{spelling}", figs.get(question))


def fmt_ms(ms):
    if ms >= 10000:
        return f"{ms / 1000:.1f}s"
    return f"{ms:.2f}" if ms < 10 else f"{ms:.1f}"


def report(size, questions, results, timeout, peer, show):
    """Prints one size's table; returns (questions within the limit, questions counted, worst
    ratios, spellings over the limit, mismatches, peer ratios)."""
    n, m = size
    print(f"\n== {size_label(n, m)}: {n} persons, {m} Knows, {round(gen_rich.LIKES_PER_KNOWS * m)} Likes"
          f" ==")
    head = f"  {'spelling':14s} {'ms':>9} {'ratio':>8}  {'rows':>7}"
    if peer is not None:
        head += f" {'peer ms':>9} {'/peer':>8}"
    within, counted, worst, over, mismatches, vs_peer = 0, 0, [], [], [], []
    for q in questions:
        rs = [(s, results[(q["name"], s["name"])]) for s in q["spellings"]]
        kind = "  [variants: answers not compared]" if q["variants"] else ""
        print(f"\n{q['name']}: {q['title']}{kind}")
        print(head)
        timed = [r.best for _, r in rs if r.best is not None]
        fastest = min(timed) if timed else None
        ratios = []
        failed = False  # an error or a run past the timeout: never within the limit
        for s, r in rs:
            if r.error:
                line = f"  {s['name']:14s} ERROR {r.error}"
                print(line)
                ratios.append(math.inf)
                failed = True
                continue
            if r.best is None:
                ms_text = f">{timeout:g}s" if r.timed_out else "-"
                # At least this much: the figure the geometric mean takes for it.
                ratio = max(1.0, timeout / fastest) if fastest else math.inf
                failed = True
                ratio_text = f">{ratio:.2f}x!" if fastest else "-"
                ratios.append(ratio)
            else:
                ms_text = fmt_ms(r.best * 1e3)
                ratio = r.best / fastest
                ratio_text = f"{ratio:.2f}x" + ("!" if ratio > LIMIT_RATIO else " ")
                ratios.append(ratio)
            rows = str(r.answer["count"]) if r.answer else "-"
            line = f"  {s['name']:14s} {ms_text:>9} {ratio_text:>8}  {rows:>7}"
            if peer is not None:
                pf = peer_figure(peer, size_key(n, m), q["name"], s["name"])
                if pf is not None and r.best is not None:
                    vs_peer.append(r.best * 1e3 / pf)
                    line += f" {fmt_ms(pf):>9} {r.best * 1e3 / pf:>7.2f}x"
                elif pf is not None:
                    line += f" {fmt_ms(pf):>9} {'-':>8}"
            if r.answer and r.answer["warnings"]:
                line += "  warns: " + "; ".join(r.answer["warnings"])
            print(line)
            if show:
                print(f"      {s['query']}" + (f"   (+ {s['post']} in Python)" if s["post"] else ""))
        answers = [(s["name"], r.answer) for s, r in rs if r.answer]
        if not q["variants"] and len({a["digest"] for _, a in answers}) > 1:
            ref_name, ref = answers[0]
            for name, a in answers[1:]:
                if a["digest"] != ref["digest"]:
                    mismatches.append(f"{q['name']}: {name} != {ref_name}")
                    print(f"  MISMATCH {name} ({a['count']} rows) != {ref_name} ({ref['count']} rows)")
                    if a["rows"] is not None and ref["rows"] is not None:
                        print(f"    {name}: {a['rows'][:5]}\n    {ref_name}: {ref['rows'][:5]}")
        if len(ratios) >= 2:
            counted += 1
            w = max(ratios)
            worst.append(w)
            if w <= LIMIT_RATIO and not failed:
                within += 1
            else:
                over.append((q["name"], w, failed))
    return within, counted, worst, over, mismatches, vs_peer


def geomean(xs):
    xs = [x for x in xs if x > 0 and math.isfinite(x)]
    return math.exp(sum(map(math.log, xs)) / len(xs)) if xs else float("nan")


def texts_of(path):
    """The query texts of another bench script (its QUERIES table)."""
    spec = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    texts = set()
    for entry in getattr(mod, "QUERIES", []):
        for item in entry:
            if isinstance(item, str) and "MATCH" in item:
                texts.add(" ".join(item.split()))
    return texts


def check_own_texts():
    others = set()
    for name in ("per_row.py", "joins.py"):
        path = os.path.join(HERE, name)
        if os.path.exists(path):
            others |= texts_of(path)
    clashes = [f"{q['name']}/{s['name']}" for q in QUESTIONS for s in q["spellings"]
               if " ".join(s["query"].split()) in others]
    names = [(q["name"], s["name"]) for q in QUESTIONS for s in q["spellings"]]
    dup = len(names) - len(set(names))
    print(f"{len(QUESTIONS)} questions, {len(names)} spellings; texts shared with per_row.py/joins.py: "
          f"{', '.join(clashes) or 'none'}" + (f"; {dup} duplicate names" if dup else ""))
    return not clashes and not dup


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--module", default=os.path.join(HERE, "..", "build", "python"),
                    help="directory holding the built torvel module (default ../build/python)")
    ap.add_argument("--data", default="/work/bench-data/spellings",
                    help="where the import directories and .gdb files are kept")
    ap.add_argument("--source", default="/work/bench-data", help="where gen_graph.py's files are (or go)")
    ap.add_argument("--sizes", default="100k/1M", help="comma-separated N/M, e.g. 100k/1M,1M/5M")
    ap.add_argument("--runs", type=int, default=3, help="timed runs after the untimed one (min is kept)")
    ap.add_argument("--rounds", type=int, default=1)
    ap.add_argument("--only", help="comma-separated substrings of question or question/spelling names")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a run may take")
    ap.add_argument("--peer", help="JSON file of a peer's figures")
    ap.add_argument("--show", action="store_true", help="print each spelling's query text")
    ap.add_argument("--progress", action="store_true", help="print each spelling's figure to stderr as it runs")
    ap.add_argument("--check", action="store_true", help="run every spelling once on a 300-person graph")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.worker:
        worker()
        return
    module = os.path.abspath(a.module)
    if not os.path.isdir(module):
        sys.exit(f"no module directory {module}: pass --module DIR")
    questions = QUESTIONS
    if a.only:
        subs = a.only.split(",")
        questions = []
        for q in QUESTIONS:
            if any(sub in q["name"] for sub in subs):
                questions.append(q)
                continue
            keep = [s for s in q["spellings"] if any(sub in f"{q['name']}/{s['name']}" for sub in subs)]
            if keep:
                questions.append(dict(q, spellings=keep))
    sizes = parse_sizes(a.sizes)
    data, source, runs, rounds = a.data, a.source, a.runs, a.rounds
    ok = True
    if a.check:
        ok = check_own_texts()
        data = os.path.join(a.data, "check")
        source, sizes, runs, rounds = data, [(300, 3000)], 0, 1
    os.makedirs(data, exist_ok=True)
    note, peer = load_peer(a.peer)
    print(f"module {module}; " + ("first run only" if runs == 0 else f"warm, min of {runs} runs x {rounds} rounds")
          + f"; timeout {a.timeout:g}s a run; ratio to the fastest spelling, '!' above {LIMIT_RATIO}x")
    if note:
        print(f"peer figures: {note}")
    dbs = {size: ensure_dbs(*size, data, source, module) for size in sizes}
    results = {size: {} for size in sizes}
    started = time.time()
    for rnd in range(rounds):
        for size in sizes:
            if a.progress:
                print(f"round {rnd + 1}, {size_label(*size)}", file=sys.stderr, flush=True)
            run_round(module, dbs[size], questions, runs, a.timeout, results[size], reverse=rnd % 2 == 1,
                      progress=a.progress)
    summary = []
    for size in sizes:
        within, counted, worst, over, mismatches, vs_peer = report(size, questions, results[size], a.timeout,
                                                                   peer if a.peer else None, a.show)
        errors = [f"{q}/{s}: {r.error}" for (q, s), r in results[size].items() if r.error]
        warned = [f"{q}/{s}" for (q, s), r in results[size].items() if r.answer and r.answer["warnings"]]
        summary.append((size, within, counted, worst, over, mismatches, errors, warned, vs_peer))
    print()
    for size, within, counted, worst, over, mismatches, errors, warned, vs_peer in summary:
        print(f"{size_label(*size)}: {within} of {counted} questions have every spelling within {LIMIT_RATIO}x "
              f"of the fastest; geometric mean of the slowest/fastest ratio {geomean(worst):.2f}x"
              + (f" ({sum(1 for w in worst if not math.isfinite(w))} questions without a figure left out)"
                 if any(not math.isfinite(w) for w in worst) else ""))
        if over:
            print("  over: " + ", ".join(
                (f"{name} {'>' if failed else ''}{w:.1f}x" if math.isfinite(w) else f"{name} -")
                for name, w, failed in sorted(over, key=lambda x: -x[1])))
        if vs_peer:
            print(f"  against the peer: {len(vs_peer)} figures, geometric mean {geomean(vs_peer):.2f}x, "
                  f"worst {max(vs_peer):.1f}x")
        for mm in mismatches:
            print(f"  MISMATCH {mm}")
        for e in errors:
            print(f"  ERROR {e}")
        for wq in warned:
            print(f"  WARNING {wq}")
        ok = ok and not mismatches and not errors and (not a.check or not warned)
    print(f"({time.time() - started:.0f} s)")
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
