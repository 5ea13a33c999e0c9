"""Grouping, aggregates, ORDER BY, DISTINCT and LIMIT through Connection.execute."""
import json
import math
import os

import pytest
import torvel

# One label a scenario; node order in the document is the order MATCH yields them.
_NODES = []


def _add(label, **props):
    _NODES.append({"id": f"{label}{len(_NODES)}", "labels": [label], "props": props})


for x in (2, None, 1):
    _add("Nul", **({} if x is None else {"x": x}), i=len(_NODES))
for x in (1, 2, 2.5, 3):
    _add("Sum", x=x)
for x in (3, "a", 1):
    _add("Min", x=x)
for x in (2, 2.0):
    _add("Max", x=x)
for x in (1, 1.0, 1, None):
    _add("Cnt", **({} if x is None else {"x": x}))
for k in (1, 1.0, None, None, 1):
    _add("Grp", **({} if k is None else {"k": k}), v=1)
for x in (1, None, {"a": None}, {}):
    _add("Col", **({} if x is None else {"x": x}))
for i, x in enumerate((1, 1, 1, 0, 1)):
    _add("Tie", x=x, i=i)
for i in range(1000):
    _add("Eq", x=7, i=i)
for i, x in enumerate((3, "b", [1], 1, "a", [0], 2, None, 2.5)):
    _add("Mix", x=x, i=i)
for i, (m, j) in enumerate((("a", 2), (1, 1), ("a", 0))):
    _add("Nxt", m=m, j=j, i=i)
for i, z in enumerate((1, 0, 2)):
    _add("Err", z=z, i=i)
for x in (-4, 1):
    _add("Neg", x=x)
for name, age in (("a", 5), ("b", 3), ("a", 1), ("c", None)):
    _add("Dst", name=name, **({} if age is None else {"age": age}))

GRAPH = {"nodes": _NODES, "edges": []}


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("agg") / "agg.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


FORCES = [None, "topk", "pdqsort", "driftsort"]


@pytest.fixture(params=FORCES)
def force(request, monkeypatch):
    if request.param is None:
        monkeypatch.delenv("TORVEL_ORDERBY_FORCE", raising=False)
    else:
        monkeypatch.setenv("TORVEL_ORDERBY_FORCE", request.param)
    return request.param


def col(rows, name="x"):
    return [r[name] for r in rows]


@pytest.mark.parametrize("order,want", [
    ("n.x", [1, 2, None]),
    ("n.x DESC", [2, 1, None]),
    ("n.x NULLS FIRST", [None, 1, 2]),
    ("n.x DESC NULLS FIRST", [None, 2, 1]),
    ("n.x ASC NULLS LAST", [1, 2, None]),
])
def test_null_placement(conn, force, order, want):
    assert col(conn.execute(f"MATCH (n:Nul) RETURN n.x AS x ORDER BY {order}")) == want
    # After projection, through the alias.
    assert col(conn.execute(f"MATCH (n:Nul) RETURN n.x AS x ORDER BY {order.replace('n.x', 'x')}")) == want


def test_failing_key_sorts_like_null(conn, force):
    rows = conn.execute("MATCH (n:Err) RETURN n.i AS i ORDER BY 10 / n.z")
    assert col(rows, "i") == [2, 0, 1]
    rows = conn.execute("MATCH (n:Err) RETURN n.i AS i ORDER BY 10 / n.z NULLS FIRST")
    assert col(rows, "i") == [1, 2, 0]


def test_unordered_key_ties_and_next_key_decides(conn, force):
    rows = conn.execute("MATCH (n:Nxt) RETURN n.i AS i ORDER BY n.m, n.j")
    assert col(rows, "i") == [2, 1, 0]


def test_ties_keep_input_order_on_every_road(conn, force):
    rows = conn.execute("MATCH (n:Tie) RETURN n.i AS i ORDER BY n.x LIMIT 2")
    assert col(rows, "i") == [3, 0]
    rows = conn.execute("MATCH (n:Tie) RETURN n.i AS i, n.x AS x ORDER BY x LIMIT 2")
    assert col(rows, "i") == [3, 0]
    assert col(conn.execute("MATCH (n:Tie) RETURN n.i AS i ORDER BY n.x", 2), "i") == [3, 0]
    for limit in ("", " LIMIT 10", " LIMIT 999"):
        rows = conn.execute(f"MATCH (n:Eq) RETURN n.i AS i ORDER BY n.x DESC{limit}")
        assert col(rows, "i") == list(range(len(rows)))
        assert len(rows) == (int(limit.split()[1]) if limit else 1000)


def test_mixed_kinds_sort_without_error(conn, force):
    queries = ("MATCH (n:Mix) RETURN n.i AS i ORDER BY n.x",
               "MATCH (n:Mix) RETURN n.i AS i, n.x AS x ORDER BY x DESC LIMIT 3")
    # The inferred graph type knows x holds several kinds: sorting on it is refused.
    with pytest.raises(ValueError, match="^Type error: ORDER BY sort key `n.x` has type .* which is not a comparable value type"):
        conn.execute(queries[0])
    # Declared as ANY, the same keys reach the sort, which neither fails nor loses a row.
    conn.execute("CREATE GRAPH TYPE mix AS { (:Mix {i INT, x ANY}) }")
    conn.execute("USE GRAPH TYPE mix")
    try:
        for q in queries:
            rows = conn.execute(q)
            assert len(rows) in (3, 9)
            assert len(set(col(rows, "i"))) == len(rows)
    finally:
        conn.execute("USE GRAPH TYPE DEFAULT")


def test_aggregates_over_no_rows(conn):
    # The label exists, so only running the pattern finds that no node passes the filter.
    none = "MATCH (n:Sum) WHERE n.x > 100"
    assert conn.execute(f"{none} RETURN count(*) AS c") == [{"c": 0}]
    assert conn.execute(f"{none} RETURN sum(n.x) AS s") == [{"s": None}]
    assert conn.execute(f"{none} RETURN avg(n.x) AS a, min(n.x) AS lo, max(n.x) AS hi") == [
        {"a": None, "lo": None, "hi": None}]
    assert conn.execute(f"{none} RETURN collect_list(n.x) AS l") == [{"l": []}]
    assert conn.execute(f"{none} RETURN n.x AS x, count(*) AS c GROUP BY n.x") == []
    assert conn.execute(f"{none} RETURN count(*) AS c GROUP BY n.x") == []


def test_a_pattern_the_graph_type_rules_out_is_not_run(conn):
    # A label the graph type does not know: a warning, and no row even for count(*).
    with pytest.warns(UserWarning):
        assert conn.execute("MATCH (n:Nothing) RETURN count(*) AS c") == []


def test_aggregate_values(conn):
    assert conn.execute("MATCH (n:Sum) RETURN sum(n.x) AS s") == [{"s": 8.5}]
    assert conn.execute("MATCH (n:Min) RETURN min(n.x) AS m") == [{"m": 1}]
    [row] = conn.execute("MATCH (n:Max) RETURN max(n.x) AS m")
    assert row["m"] == 2 and type(row["m"]) is int
    assert conn.execute("MATCH (n:Cnt) RETURN count(DISTINCT n.x) AS c, count(n.x) AS every") == [{"c": 2, "every": 3}]
    assert conn.execute("MATCH (n:Col) RETURN collect_list(n.x) AS l") == [{"l": [1, {}]}]
    assert conn.execute("MATCH (n:Sum) RETURN avg(n.x) AS a, count(*) AS c") == [{"a": 2.125, "c": 4}]


def test_groups_in_first_appearance_order(conn):
    rows = conn.execute("MATCH (n:Grp) RETURN n.k AS k, count(*) AS c GROUP BY n.k")
    assert [(r["k"], type(r["k"]), r["c"]) for r in rows] == [(1, int, 2), (1.0, float, 1), (None, type(None), 2)]
    rows = conn.execute("MATCH (n:Grp) RETURN sum(n.v) AS s GROUP BY n.k")
    assert col(rows, "s") == [2, 1, 2]


def test_distinct(conn):
    rows = conn.execute("MATCH (n:Grp) RETURN DISTINCT n.k AS k")
    assert [(r["k"], type(r["k"])) for r in rows] == [(1, int), (1.0, float), (None, type(None))]
    rows = conn.execute("MATCH (n:Cnt) RETURN DISTINCT 0.0 / 0 AS x")
    assert len(rows) == 1 and math.isnan(rows[0]["x"])
    rows = conn.execute("MATCH (n:Grp) RETURN DISTINCT count(*) AS c GROUP BY n.k")
    assert col(rows, "c") == [2, 1]
    rows = conn.execute("MATCH (n:Eq) RETURN DISTINCT n.x AS x ORDER BY x LIMIT 5")
    assert rows == [{"x": 7}]


@pytest.mark.parametrize("expr,want", [
    ("abs(sum(n.x))", 3),
    ("sum(n.x) + 1", -2),
    ("-sum(n.x)", 3),
    ("CASE WHEN count(*) > 1 THEN 'many' ELSE 'one' END", "many"),
    ("{s: sum(n.x), c: count(*)}", {"c": 2, "s": -3}),
    ("coalesce(max(n.y), min(n.x))", -4),
    ("sum(n.x) IS NULL", False),
])
def test_nested_aggregates_fold(conn, expr, want):
    assert conn.execute(f"MATCH (n:Neg) RETURN {expr} AS r") == [{"r": want}]


def test_order_by_over_groups(conn, force):
    # A column key, and an expression key evaluated against each group's first row.
    rows = conn.execute("MATCH (n:Grp) RETURN n.k AS k, sum(n.v) AS s GROUP BY n.k ORDER BY s DESC")
    assert [(r["k"], r["s"]) for r in rows] == [(1, 2), (None, 2), (1.0, 1)]
    rows = conn.execute("MATCH (n:Sum) RETURN n.x AS x, count(*) AS c GROUP BY n.x ORDER BY -n.x")
    assert col(rows) == [3, 2.5, 2, 1]
    rows = conn.execute("MATCH (n:Sum) RETURN count(*) AS c GROUP BY n.x ORDER BY n.x DESC LIMIT 2")
    assert rows == [{"c": 1}, {"c": 1}]
    rows = conn.execute("MATCH (n:Dst) RETURN n.name AS nm, count(*) AS c GROUP BY n.name ORDER BY c DESC, nm DESC LIMIT 2")
    assert rows == [{"nm": "a", "c": 2}, {"nm": "c", "c": 1}]


def test_distinct_row_sorts_where_its_best_occurrence_does(conn, force):
    rows = conn.execute("MATCH (n:Dst) RETURN DISTINCT n.name AS nm ORDER BY n.age")
    assert col(rows, "nm") == ["a", "b", "c"]
    rows = conn.execute("MATCH (n:Dst) RETURN DISTINCT n.name AS nm ORDER BY n.age DESC LIMIT 2")
    assert col(rows, "nm") == ["a", "b"]
    rows = conn.execute("MATCH (n:Dst) RETURN DISTINCT n.name AS nm ORDER BY nm DESC", 2)
    assert col(rows, "nm") == ["c", "b"]


def test_limits_on_the_streamed_heap(conn, force):
    # An outsized caller limit is a limit like any other, not a reservation.
    rows = conn.execute("MATCH (n:Tie) RETURN n.i AS i ORDER BY n.x", 2 ** 40)
    assert col(rows, "i") == [3, 0, 1, 2, 4]
    rows = conn.execute("MATCH (n:Tie) RETURN n.i AS i ORDER BY n.x LIMIT 3", 2)
    assert col(rows, "i") == [3, 0]
    # Rows without RETURN are ordered too.
    rows = conn.execute("MATCH (n:Tie) ORDER BY n.x DESC LIMIT 2")
    assert [r["n"]["props"]["i"] for r in rows] == [0, 1]


def test_failing_aggregate_arguments_are_left_out(conn):
    assert conn.execute("MATCH (n:Err) RETURN count(10 / n.z) AS c, sum(10 / n.z) AS s") == [{"c": 2, "s": 15}]
