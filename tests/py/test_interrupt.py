"""Ctrl-C during a long execute: the statement stops with KeyboardInterrupt within a fraction of a
second, a data-modifying statement leaves nothing of itself, and the connection stays usable.
Each case runs in a child process that the test interrupts with a real SIGINT."""
import json
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
import torvel


def interrupted_child(code, args, delay, timeout):
    """Runs `code` in a child process with the module, sends it SIGINT `delay` seconds after it
    says "ready", and gives back its exit status, its output and error text, and when the signal
    was sent (time.monotonic, which the child's clock shares)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    child = subprocess.Popen([sys.executable, "-c", code, *args],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready", child.stderr.read()
        time.sleep(delay)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return child.returncode, out, err, sent

CHILD = textwrap.dedent("""
    import json, random, sys, time, warnings
    import torvel
    warnings.simplefilter("ignore")
    path, query, handler = sys.argv[1], sys.argv[2], sys.argv[3]
    n = 2000
    rng = random.Random(3)
    graph = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"x": i}} for i in range(n)],
             "edges": [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"n{rng.randrange(n)}", f"n{rng.randrange(n)}"],
                        "directionality": "->"} for i in range(10 * n)]}
    torvel.import_json_str(path, json.dumps(graph))
    conn = torvel.open(path)
    state = "MATCH (a:P) RETURN count(a.y) AS y, count(*) AS n"
    before = [conn.node_count, conn.edge_count, conn.execute(state)]
    refused = []
    if handler == "reenters":
        import signal
        def reenter(signum, frame):
            try:
                conn.execute("MATCH (a:P) RETURN count(*) AS n")
            except RuntimeError as e:
                refused.append(str(e))
            raise KeyboardInterrupt
        signal.signal(signal.SIGINT, reenter)
    print("ready", flush=True)
    start = time.monotonic()
    try:
        conn.execute(query)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    took = time.monotonic() - start
    after = [conn.node_count, conn.edge_count, conn.execute(state)]
    # Still usable: a later change applies, and is the only one there.
    done = conn.execute("MATCH (a:P {x: 7}) SET a.y = 1")["nodes_modified"]
    print(json.dumps({"outcome": outcome, "took": took, "same": before == after, "later": done,
                      "after": conn.execute(state), "refused": refused}))
""")

# Each runs for minutes uninterrupted: an aggregate over 8e9 rows, every shortest path between
# 4 million pairs, and a change that sets 500 nodes at once, then spends seconds on each of the
# others in a subquery over 2 million paths (the interrupt comes after the first 500 are set).
LONG = [
    ("MATCH (a:P), (b:P), (c:P) RETURN sum(a.x + b.x + c.x) AS s", "default"),
    ("MATCH p = ALL SHORTEST (a:P)-[:R]->+(b:P) RETURN count(*) AS c", "default"),
    ("MATCH (a:P) SET a.y = CASE WHEN a.x < 500 THEN a.x ELSE VALUE { MATCH (b:P)-[:R]->(c)-[:R]->(d)-[:R]->(e) "
     "WHERE b.x <> a.x RETURN count(*) } END", "default"),
    ("MATCH (a:P), (b:P), (c:P) RETURN sum(a.x + b.x + c.x) AS s", "reenters"),
]


@pytest.mark.parametrize("query, handler", LONG)
def test_sigint_stops_a_long_statement(tmp_path, query, handler):
    status, out, err, _ = interrupted_child(CHILD, [str(tmp_path / "g.gdb"), query, handler], 0.5, 5)
    assert status == 0, err
    got = json.loads(out)
    assert got["outcome"] == "interrupted"
    assert got["took"] < 4
    assert got["same"]
    assert got["later"] == 1
    assert got["after"] == [{"y": 1, "n": 2000}]
    assert got["refused"] == (["the connection is in the middle of a statement"] if handler == "reenters" else [])


# ---- Unbounded path searches ----
#
# A TRAIL, SIMPLE or ACYCLIC search under `+` grows paths thousands of edges long, and each step
# copies and checks its whole path: a poll per step once let seconds pass between two looks at
# Ctrl-C (well over ten on these graphs, half a minute for the plain TRAIL count on the small
# one). Each statement below runs for hours uninterrupted; the bound leaves a loaded machine
# a wide margin over the fraction of a second it now takes.

PATH_CHILD = textwrap.dedent("""
    import json, sys, time, warnings
    import torvel
    warnings.simplefilter("ignore")
    path, query = sys.argv[1], sys.argv[2]
    conn = torvel.open(path)
    conn.execute("MATCH (a)-[]->(b), (b)-[]->(a) RETURN count(*) AS c")  # the triple index, made first
    print("ready", flush=True)
    try:
        conn.execute(query)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    end = time.monotonic()
    after = conn.execute("MATCH (a) RETURN count(*) AS c")[0]["c"]
    print(json.dumps({"outcome": outcome, "end": end, "after": after}))
""")

# (nodes, edges) of a graph with random edges, seeded.
SMALL_GRAPH = (2000, 10000)
LARGER_GRAPH = (20000, 100000)
PATH_BOUND = 2.5  # seconds from the signal to KeyboardInterrupt, at most

PATH_SEARCHES = [
    ("MATCH TRAIL (a)-[]->+(b) RETURN count(*) AS c", SMALL_GRAPH),
    ("MATCH TRAIL (a)-[e]->+(b) RETURN count(*) AS c", LARGER_GRAPH),
    ("MATCH SIMPLE (a)-[e]->+(b) RETURN count(*) AS c", LARGER_GRAPH),
    ("MATCH ACYCLIC (a)-[e]->+(b) RETURN count(*) AS c", LARGER_GRAPH),
]


@pytest.fixture(scope="module")
def random_graphs(tmp_path_factory):
    import random
    made = {}
    for n, m in (SMALL_GRAPH, LARGER_GRAPH):
        rng = random.Random(3)
        graph = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"x": i}} for i in range(n)],
                 "edges": [{"id": f"e{i}", "labels": ["R"], "endpoints": [f"n{rng.randrange(n)}", f"n{rng.randrange(n)}"],
                            "directionality": "->"} for i in range(m)]}
        path = tmp_path_factory.mktemp("paths") / f"g{n}.gdb"
        torvel.import_json_str(str(path), json.dumps(graph))
        made[(n, m)] = str(path)
    return made


@pytest.mark.parametrize("query, graph", PATH_SEARCHES, ids=["trail", "trail-group", "simple-group", "acyclic-group"])
def test_sigint_stops_an_unbounded_path_search_promptly(random_graphs, query, graph):
    # 1.5 s: long enough for the paths to grow thousands of edges long.
    status, out, err, sent = interrupted_child(PATH_CHILD, [random_graphs[graph], query], 1.5, PATH_BOUND + 10)
    assert status == 0, err
    got = json.loads(out)
    assert got["outcome"] == "interrupted"
    assert got["end"] - sent < PATH_BOUND
    assert got["after"] == graph[0]


# ---- Rows on their way to Python ----
#
# Freeing the rows converted so far (millions of dicts) took seconds after Ctrl-C, and the
# collector, resumed at once, walked every one of them again: the KeyboardInterrupt came that
# much later. They now go a slice at a time after the call returns, with the collector resumed
# once they are gone. What matters beside the latency: the collector does run again, and the
# rows are freed.

CONVERT_CHILD = textwrap.dedent("""
    import gc, json, sys, time, warnings
    import torvel
    warnings.simplefilter("ignore")
    path, query, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    graph = {"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"x": i, "name": f"p{i}"}} for i in range(n)],
             "edges": []}
    torvel.import_json_str(path, json.dumps(graph))
    conn = torvel.open(path)
    gc.collect()
    blocks = sys.getallocatedblocks()
    print("ready", flush=True)
    try:
        conn.execute(query)
        outcome = "finished"
    except KeyboardInterrupt:
        outcome = "interrupted"
    end = time.monotonic()
    # The slices go from the interpreter's pending calls, between bytecodes.
    deadline = time.monotonic() + 20
    while not gc.isenabled() and time.monotonic() < deadline:
        sum(range(1000))
    resumed = gc.isenabled()
    gc.collect()
    print(json.dumps({"outcome": outcome, "end": end, "resumed": resumed,
                      "left": sys.getallocatedblocks() - blocks,
                      "after": conn.execute("MATCH (a:P) RETURN count(*) AS c")[0]["c"]}))
""")


# Rows of elements, converted as values; rows of plain values, converted from flat cells (more
# of them: they convert faster); groups, held flat with their texts copied.
CONVERSIONS = [("MATCH (a:P), (b:P) RETURN a, b, a.name AS n", 900),
               ("MATCH (a:P), (b:P) RETURN a.x AS x, b.name AS n, b.x AS y, 0.5 AS f", 1500),
               ("MATCH (a:P), (b:P) RETURN a.x AS x, b.x AS y, min(b.name) AS n, count(*) AS c GROUP BY a.x, b.x", 1100)]


@pytest.mark.parametrize("query, n", CONVERSIONS, ids=["elements", "plain", "grouped"])
@pytest.mark.parametrize("delay", [0.4, 1.0, 1.6])
def test_sigint_while_rows_convert_ends_promptly_and_frees_them(tmp_path, delay, query, n):
    for attempt in range(3):
        status, out, err, sent = interrupted_child(CONVERT_CHILD, [str(tmp_path / f"g{attempt}.gdb"), query, str(n)],
                                                   delay, 60)
        assert status == 0, err
        got = json.loads(out)
        if got["outcome"] == "finished":
            continue  # the signal came after the rows were made: nothing to stop
        assert got["end"] - sent < PATH_BOUND
        assert got["resumed"] and got["after"] == n
        # Rows of 810,000 would leave millions of blocks.
        assert got["left"] < 100_000, got
        return
    pytest.skip("each signal came after the conversion ended")
