"""SUM, AVG, MIN and MAX of float properties over one node pattern, and ORDER BY ... LIMIT on
arithmetic of a float property, are read from the columns a block of nodes at a time: sums on a
grid of exact steps added as integers, other floats one by one, MIN and MAX in a register, a
computed key worked out for a chunk of nodes at once. They must give what the row stream gives
(TORVEL_DISABLE_NODE_AGGREGATE and TORVEL_DISABLE_NODE_COMPUTED set), to the bit, and a float
sum must be the sum in node order that Python's own additions give over the listed values:
where partial sums leave the range in which every one of them is exact, where a NaN, an
infinity, an integer or a value off the grid comes in, -0.0 against 0.0, a NaN met first.
Checked on the stored graph, after each pending change and after a save."""
import json
import math
import shutil
import warnings

import pytest
import torvel
from both_ways import outcome

SWITCHES = ["TORVEL_DISABLE_NODE_AGGREGATE", "TORVEL_DISABLE_NODE_COMPUTED"]
# Over two blocks of the scan (4096 nodes), so that a block's run meets the total of the ones
# before it.
N = 9000


def graph():
    nodes = []
    for i in range(N):
        props = {"id": i}
        if i % 13:
            props["g"] = (i * 37 % 16001) / 16  # sixteenths: on a grid
        props["o"] = (i % 97) * 0.1  # tenths: off any grid
        # Partial sums beyond 2^53 sixteenths after some 8000 nodes: from there they round.
        props["b"] = 2.0 ** 36 - (i % 16) / 16
        # A total off the grid (from a first value with bits far below it) meets blocks on
        # the grid whose additions round where it crosses powers of two.
        props["e"] = (1.0002235126067742 if i == 0 else (i * 7 % 64) / 2) if i < 4096 else 2.0 ** (i * 5 % 30) + 0.5
        props["m"] = i % 50 if i % 3 else (i % 40) / 4  # integers among floats
        # Integers past 2^53 before the first float: the float total starts from their sum.
        props["L"] = 2 ** 60 + i if i < 5 else (i % 8) / 8
        props["z"] = [-0.0, 0.0, 2.5, -0.0, 0.0][i % 5]
        props["zn"] = [-0.0, 0.0, -4.0][i % 3] if i > 3 else -0.0
        # Zeros of either sign after other values, at every distance from each other: the
        # first zero met is MIN (MAX of `zx`), wherever the later one of the other sign lies.
        props["zm"] = 5.0 if i < 10 else [0.0, 1.0, 1.0, -0.0, 1.0, 1.0, 1.0][i % 7] * (1 + i % 2)
        props["zx"] = -5.0 if i < 10 else [-0.0, -1.0, 0.0, -1.0, -1.0][i % 5]
        props["n"] = (i % 64) / 32  # a NaN set at 0 and 6000 (STORED_NAN_INF)
        props["n2"] = (i % 64) / 32 - 1  # a NaN set at 4500, neither first nor last
        props["inf"] = -((i % 9) / 2)  # an infinity set at 5000
        props["sub"] = 5e-324 * (i % 4)  # subnormals
        if i % 5:
            props["t"] = ["é", "b", "a", "ab", "", "Zz", "a\u0301"][i % 7]
        nodes.append({"id": f"n{i}", "labels": ["P"] if i % 4 else ["P", "Q"], "props": props})
    return {"nodes": nodes, "edges": []}


# What JSON cannot hold, set before the save that gives the stored graph.
STORED_NAN_INF = [
    "MATCH (p) WHERE p.id = 0 OR p.id = 6000 SET p.n = 0.0 / 0.0",
    "MATCH (p) WHERE p.id = 5000 SET p.inf = 1.0 / 0.0",
    "MATCH (p) WHERE p.id = 4500 SET p.n2 = 0.0 / 0.0",
]
FLOATS = ["g", "o", "e", "b", "m", "L", "z", "zn", "zm", "zx", "n", "n2", "inf", "sub"]
# The properties whose sums Python's additions in node order must give.
SUMMED = ["g", "o", "e", "b", "m", "L", "n", "n2", "inf", "sub"]
QUERIES = (
    [f"MATCH (p:P) RETURN sum(p.{f}) AS s, avg(p.{f}) AS a, min(p.{f}) AS lo, max(p.{f}) AS hi" for f in FLOATS]
    + [
        "MATCH (p:P) RETURN min(p.t) AS lo, max(p.t) AS hi, count(p.t) AS c",
        "MATCH (p:Q) RETURN sum(p.g) AS s, avg(p.o) AS a, max(p.z) AS hi, min(p.t) AS t",
        "MATCH (p:P) WHERE MOD(p.id, 3) = 1 RETURN sum(p.g) AS s, min(p.zn) AS lo, max(p.t) AS t",
        "MATCH (p:P WHERE p.id > 4000) RETURN avg(p.b) AS a, max(p.n) AS hi",
        "MATCH (p:P) RETURN avg(p.g * 2) AS a, max(p.g + 1) AS hi, min(p.g / 3) AS lo, sum(-p.o) AS s",
        "MATCH (p:P) RETURN sum(p.g * 0.1) AS s, sum(p.b * 1) AS sb, min(p.z * 1) AS z, max(p.zn - 0) AS zn",
        "MATCH (p:P) RETURN sum(p.n / 2) AS s, min(p.n * 1) AS lo, max(0 - p.n) AS hi, avg(p.m * 1.5) AS m",
        "MATCH (p:P) RETURN sum(p.g * (2 + 3)) AS s, max(p.g / 0) AS d, min(p.inf * -1) AS i",
        "MATCH (p:P) RETURN count(*) AS c, sum(p.g) AS s, count(p.g) AS cg, sum(p.age) AS none",
        "MATCH (p:P) RETURN MOD(p.id, 2) AS k, sum(p.g) AS s, min(p.o) AS lo GROUP BY MOD(p.id, 2)",
        # Keys computed from a float: a chunk of nodes at a time against the worst row kept.
        "MATCH (a:P) RETURN a.id AS id, a.g * -1 AS k ORDER BY a.g * -1 DESC, a.id LIMIT 5",
        "MATCH (a:P) RETURN a.id AS id ORDER BY a.g / 2 DESC LIMIT 7",
        "MATCH (a:P) RETURN a.id AS id ORDER BY a.g + 1 LIMIT 9",
        "MATCH (a:P) RETURN a.id AS id, a.z * 1 AS k ORDER BY a.z * 1 LIMIT 3",
        "MATCH (a:P) RETURN a.id AS id, a.zn * 1 AS k ORDER BY a.zn * 1 DESC LIMIT 4",
        "MATCH (a:P) RETURN a.id AS id, a.n + 0 AS k ORDER BY a.n + 0 DESC LIMIT 4",
        "MATCH (a:P) RETURN a.id AS id, a.n + 0 AS k ORDER BY a.n + 0 LIMIT 4",
        "MATCH (a:P) RETURN a.id AS id, a.n2 * 3 AS k ORDER BY a.n2 * 3 DESC LIMIT 4",
        "MATCH (a:P) RETURN a.id AS id, a.inf * 2 AS k ORDER BY a.inf * 2 DESC LIMIT 2",
        "MATCH (a:P) RETURN a.id AS id, a.m * 2 AS k ORDER BY a.m * 2 DESC, a.id LIMIT 6",
        "MATCH (a:P) RETURN a.id AS id ORDER BY a.o - 1, a.id DESC LIMIT 5",
        "MATCH (a:P) WHERE MOD(a.id, 3) = 0 RETURN a.id AS id ORDER BY -a.g, a.id LIMIT 10",
        "MATCH (a:Q) RETURN a.id AS id ORDER BY a.g * 2 LIMIT 3",
        "MATCH (a:P) RETURN a.id AS id ORDER BY a.g * 2 DESC, a.o * 1 LIMIT 50",
        "MATCH (a:P) RETURN a.id AS id ORDER BY a.g * 2 DESC LIMIT 1",
    ]
)

CHANGES = [
    "MATCH (p) WHERE p.id = 5000 SET p.g = 3, p.n = 7",
    "MATCH (p) WHERE p.id = 100 OR p.id = 4500 SET p.g = NULL, p.z = NULL",
    "MATCH (p) WHERE p.id = 7000 SET p.g = 0.0 / 0.0",
    "MATCH (p) WHERE p.id = 200 SET p.z = -0.0, p.zn = -0.0, p.g = -0.0",
    "MATCH (p) WHERE p.id = 300 SET p.g = 0.1",
    "MATCH (p) WHERE p.id = 301 SET p.g = 1e300, p.o = 'text'",
    "INSERT (:P {id: 20000, g: 0.0625, o: 0.3, z: -0.0, zn: -9.5, n: 1.5, m: 4, t: 'new'})",
    "MATCH (p) WHERE p.id >= 8990 AND p.id < 20000 DELETE p",
]


def cells(rows):
    """Floats by repr with their sign, so that == tells -0.0 from 0.0 and an int from a float."""
    return [{k: repr(v) if isinstance(v, float) else v for k, v in r.items()} for r in rows]


def outcomes(conn, monkeypatch, slow):
    with monkeypatch.context() as m:
        for switch in SWITCHES if slow else []:
            m.setenv(switch, "1")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [(q, outcome(conn, q, cells)) for q in QUERIES]


def summed_in_node_order(values):
    """SUM and AVG as the rows give them: integers exact until the first float, then a float
    total from their sum, each value added in turn; other kinds left out."""
    total, is_float, count = 0, False, 0
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            continue
        count += 1
        if isinstance(v, float) and not is_float:
            total, is_float = float(total), True
        total = total + (float(v) if is_float else v)
    if count == 0:
        return None, None
    return total, (total / count if is_float else None)


def check_sums(conn, when):
    for f in SUMMED:
        listed = conn.execute(f"MATCH (p:P) RETURN p.{f} AS v ORDER BY p.id")
        want_sum, want_avg = summed_in_node_order([r["v"] for r in listed])
        got = conn.execute(f"MATCH (p:P) RETURN sum(p.{f}) AS s, avg(p.{f}) AS a")[0]
        assert repr(got["s"]) == repr(want_sum), f"{when}: sum of {f}"
        if want_avg is not None:
            assert repr(got["a"]) == repr(want_avg), f"{when}: avg of {f}"


@pytest.fixture
def both(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    for statement in STORED_NAN_INF:
        conn.execute(statement)
    conn.save()
    del conn
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    return torvel.open(path), torvel.open(other)


def test_float_columns_give_what_the_rows_give(both, monkeypatch):
    fast, slow = both

    def check(when):
        for (q, got), (_, want) in zip(outcomes(fast, monkeypatch, False), outcomes(slow, monkeypatch, True)):
            assert got == want, f"{when}: {q}"
        check_sums(fast, when)

    check("stored")
    for statement in CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for conn in (fast, slow):
                conn.execute(statement)
        check(statement)
    fast.save()
    slow.save()
    check("saved")


def test_sums_that_leave_the_exact_range_round_as_the_rows_add_them(both):
    # The sixteenths of `b` add exactly for some 8000 nodes, then every addition rounds: a total
    # taken as exact integer steps would differ in the last places.
    fast, _ = both
    values = [r["v"] for r in fast.execute("MATCH (p:P) RETURN p.b AS v ORDER BY p.id")]
    one_by_one = 0.0
    for v in values:
        one_by_one += v
    exact = math.fsum(values)
    assert one_by_one != exact
    got = fast.execute("MATCH (p:P) RETURN sum(p.b) AS s")[0]["s"]
    assert repr(got) == repr(one_by_one)
