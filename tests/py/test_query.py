"""Queries through Connection.execute: results, limits, argument rules, expressions, labels."""
import json
import math
import warnings

import pytest
import torvel

INT64_MAX = 9223372036854775807
INT64_MIN = -9223372036854775808

PEOPLE = {
    "nodes": [
        {"id": "ann", "labels": ["Person"], "props": {"name": "Ann", "age": 30}},
        {"id": "bob", "labels": ["Person", "Admin"], "props": {"name": "Bob", "age": 41}},
        {"id": "cy", "labels": ["Person"], "props": {"name": "Cy"}},
        {"id": "oslo", "labels": ["City"], "props": {"name": "Oslo"}},
        {"id": "thing", "labels": [], "props": {"name": "Thing"}},
    ],
    "edges": [
        {"id": "k1", "labels": ["KNOWS"], "endpoints": ["ann", "bob"], "directionality": "->"},
    ],
}


def open_graph(tmp_path, doc, name="g.gdb"):
    path = str(tmp_path / name)
    torvel.import_json_str(path, json.dumps(doc))
    return torvel.open(path)


@pytest.fixture
def people(tmp_path):
    return open_graph(tmp_path, PEOPLE)


@pytest.fixture
def one(tmp_path):
    """A single node: every expression query returns exactly one row."""
    return open_graph(tmp_path, {"nodes": [{"id": "x", "labels": ["X"], "props": {"v": 1}}], "edges": []}, "one.gdb")


@pytest.fixture
def twelve(tmp_path):
    doc = {"nodes": [{"id": f"n{i}", "labels": ["N"], "props": {"i": i}} for i in range(12)], "edges": []}
    return open_graph(tmp_path, doc, "twelve.gdb")


def names(rows, key="name"):
    return sorted(r[key] for r in rows)


# ---- Result shapes ----

def test_returned_nodes_are_dicts_read_from_the_store(people):
    rows = people.execute("MATCH (n:Person) RETURN n")
    assert [list(r) for r in rows] == [["n"]] * 3
    ann = next(r["n"] for r in rows if r["n"]["props"]["name"] == "Ann")
    assert list(ann) == ["kind", "id", "labels", "props"]
    assert ann["kind"] == "node" and ann["labels"] == ["Person"] and ann["props"] == {"name": "Ann", "age": 30}
    bob = next(r["n"] for r in rows if r["n"]["props"]["name"] == "Bob")
    assert bob["labels"] == ["Person", "Admin"]


def test_rows_without_return_hold_paths_and_bindings(people):
    rows = people.execute("MATCH (n:City)")
    assert len(rows) == 1
    assert list(rows[0]) == ["_paths", "n"]
    assert rows[0]["_paths"] == [[rows[0]["n"]]]
    assert rows[0]["n"]["props"] == {"name": "Oslo"}


def test_column_names(people):
    rows = people.execute("MATCH (n:Person) RETURN n.name, n.age")
    assert all(list(r) == ["col0", "col1"] for r in rows)
    assert sorted((r["col0"], r["col1"]) for r in rows if r["col1"] is not None) == [("Ann", 30), ("Bob", 41)]
    rows = people.execute("MATCH (n:Person) RETURN n.name AS name, n")
    assert all(list(r) == ["name", "n"] for r in rows)


def test_duplicate_column_names_keep_first_position_and_last_value(people):
    rows = people.execute("MATCH (n:City), (m:Person) RETURN n AS x, m.name AS y, m AS x")
    assert len(rows) == 3
    for r in rows:
        assert list(r) == ["x", "y"]
        assert r["x"]["labels"][0] == "Person" and r["x"]["props"]["name"] == r["y"]


def test_node_without_labels(people):
    rows = people.execute("MATCH (n) RETURN n")
    thing = next(r["n"] for r in rows if r["n"]["props"]["name"] == "Thing")
    assert thing["labels"] == []


def test_values_convert_to_python(one):
    row = one.execute(
        "MATCH (n) RETURN {b: 1, a: [true, NULL, 2.5]} AS rec, n.v AS v")[0]
    assert list(row["rec"]) == ["a", "b"] and row["rec"] == {"a": [True, None, 2.5], "b": 1}
    assert row["v"] == 1


# ---- Limits and arguments ----

@pytest.mark.parametrize("limit,expected", [(3, 3), (0, 10), (20, 10), (10, 10), (None, 10)])
def test_caller_limit_and_query_limit(twelve, limit, expected):
    q = "MATCH (n:N) RETURN n.i LIMIT 10"
    rows = twelve.execute(q) if limit is None else twelve.execute(q, limit)
    assert len(rows) == expected


def test_limit_keyword_and_no_query_limit(twelve):
    assert len(twelve.execute("MATCH (n:N) RETURN n.i", limit=5)) == 5
    assert len(twelve.execute(query="MATCH (n:N) RETURN n.i")) == 12
    assert len(twelve.execute("MATCH (n:N)", 4)) == 4


def test_limit_zero_returns_nothing(twelve):
    assert twelve.execute("MATCH (n:N) RETURN n LIMIT 0") == []
    assert twelve.execute("MATCH (n:N) LIMIT 0") == []


class Index:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v


@pytest.mark.parametrize("bad,error", [
    (-1, OverflowError), (2 ** 64, OverflowError), (1.5, TypeError), ("3", TypeError), (None, TypeError),
])
def test_bad_limits(twelve, bad, error):
    with pytest.raises(error):
        twelve.execute("MATCH (n:N) RETURN n", bad)


def test_index_objects_are_limits(twelve):
    assert len(twelve.execute("MATCH (n:N) RETURN n", Index(2))) == 2
    assert len(twelve.execute("MATCH (n:N) RETURN n", True)) == 1


@pytest.mark.parametrize("args,kwargs", [((), {}), ((5,), {}), (("MATCH (n) RETURN n", 1, 2), {}),
                                         (("MATCH (n) RETURN n",), {"nope": 1})])
def test_bad_arguments(one, args, kwargs):
    with pytest.raises(TypeError):
        one.execute(*args, **kwargs)


def test_execute_signature():
    assert torvel.Connection.execute.__text_signature__ == "($self, query, limit=0)"


def test_parse_error_carries_the_parsers_text(one):
    with pytest.raises(ValueError) as e:
        one.execute("MATCH (n RETURN n")
    assert not str(e.value).startswith("Parse error")
    assert str(e.value) != ""


def test_type_errors_are_prefixed_and_joined(one):
    with pytest.raises(ValueError) as e:
        one.execute("MATCH (n) RETURN x + 1")
    assert str(e.value) == "Type error: Variable x not found in context"
    with pytest.raises(ValueError) as e:
        one.execute("MATCH (n) RETURN x, y")
    assert str(e.value) == "Type error: Variable x not found in context; Variable y not found in context"


WARNED = "MATCH (n:X) RETURN 1 AND 2 AS v, -'a' AS w"


def test_warnings_reach_python_in_order_and_the_query_runs(one):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        rows = one.execute(WARNED)
    assert [str(w.message) for w in caught] == [
        "Binop And between types int and int is not defined", "Unop Neg on type str is not defined"]
    assert all(w.category is UserWarning for w in caught)
    assert rows == [{"v": None, "w": None}]


def test_a_warning_turned_error_stops_before_the_query_runs(one):
    issued = []

    def record(message, *args, **kwargs):
        issued.append(str(message))
        raise RuntimeError("stop")

    saved = warnings.warn
    warnings.warn = record
    try:
        with pytest.raises(RuntimeError, match="^stop$"):
            one.execute(WARNED)
    finally:
        warnings.warn = saved
    assert issued == ["Binop And between types int and int is not defined"]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^Binop And between types int and int is not defined$"):
            one.execute(WARNED)
    assert len(one.execute("MATCH (n) RETURN n")) == 1


def test_connection_stays_usable_after_errors(one):
    for bad in ["MATCH (", "MATCH (n) RETURN n LIMIT -1"]:
        with pytest.raises(ValueError):
            one.execute(bad)
    assert len(one.execute("MATCH (n) RETURN n")) == 1


# ---- Expressions ----

@pytest.mark.parametrize("expr,expected", [
    # An integer result out of range is an evaluation error, as division by zero is.
    (f"{INT64_MAX} + 1", None),
    (f"(-{INT64_MAX} - 1) - 1", None),
    (f"{INT64_MAX} * 2", None),
    ("-7 / 2", -3),
    ("7 / 2", 3),
    ("MOD(-7, 3)", -1),
    ("MOD(7, -3)", 1),
    (f"(-{INT64_MAX} - 1) / -1", None),
    (f"MOD(-{INT64_MAX} - 1, -1)", None),
    (f"-(-{INT64_MAX} - 1)", None),
    ("7.0 / 0", math.inf),
    ("1 + 2.5", 3.5),
    ("7 / 0", None),
    ("MOD(7, 0)", None),
    ("MOD(7.5, 2)", None),
    ("'a' + 1", None),
    ("NULL AND false", False),
    ("NULL AND true", None),
    ("NULL OR true", True),
    ("NULL OR false", None),
    ("false AND (1 / 0 = 1)", None),
    ("1 = 1.0", True),
    ("1 <> 1.0", False),
    ("1 = 'a'", None),
    ("1 < 'a'", None),
    ("'B' < 'a'", True),
    ("[1, NULL] = [1, NULL]", None),
    ("[1, 2] = [1, 2.0]", True),
    ("[1, NULL] = [2, NULL]", False),
    ("{a: 1} = {b: 1}", False),
    ("2 IN [1, 'a', 2]", True),
    ("3 IN [1, 'a']", None),
    ("3 IN [1, NULL]", None),
    ("NULL IN []", False),
    ("1 IN 5", None),
    ("COALESCE(1 / 0, NULL, 3)", 3),
    ("COALESCE(NULL, NULL)", None),
    ("CASE WHEN 1 / 0 = 1 THEN 'a' WHEN true THEN 'b' END", "b"),
    ("CASE WHEN 1 THEN 'a' END", None),
    ("CASE WHEN false THEN 1 END", None),
    ("[x IN NULL | x]", []),
    ("[x IN [1, 2, 3] WHERE x > 1 | x * 10]", [20, 30]),
    ("[x IN [1, 0] | 10 / x]", [10, None]),
    ("[r IN [{a: {b: 3}}, {a: 1}] | r.a.b]", [3, None]),
    ("[r IN [{a: 1}, 1] | r.a]", [1, None]),
    ("[x IN [1, 2] | [y IN [10, 20] | x * y]]", [[10, 20], [20, 40]]),
    ("[x IN [1, 2] | [x IN [10] | x]]", [[10], [10]]),
    ("(1 / 0) IS NULL", True),
    ("(1 / 0) IS NOT NULL", False),
    ("NOT 1", None),
    ("NOT NULL", None),
    ("-NULL", None),
    ("5 AS INT", 5),
    ("5 AS STRING", None),
    ("NULL IS INT", False),
    ("1 IS INT", True),
    ("1.5 IS INT", False),
    ("{a: 1, a: 2}", {"a": 2}),
    ("{a: 1 / 0}", {"a": None}),
    ("n.missing", None),
    ("n.v + 1", 2),
])
def test_expression(one, expr, expected):
    rows = one.execute(f"MATCH (n) RETURN ({expr}) AS v")
    assert len(rows) == 1
    assert rows[0]["v"] == expected


def test_negative_zero_and_nan(one):
    row = one.execute("MATCH (n) RETURN -0.0 AS z, 0.0 / 0 AS nan, -(0.0 / 0) AS negnan")[0]
    assert row["z"] == 0.0 and math.copysign(1.0, row["z"]) == -1.0
    assert math.isnan(row["nan"]) and math.isnan(row["negnan"])


@pytest.mark.parametrize("cond,kept", [
    ("1 / 0 = 1", False),
    ("NULL", False),
    ("1", False),
    ("true", True),
    ("(0.0 / 0) = (0.0 / 0)", False),
    ("(0.0 / 0) <> (0.0 / 0)", True),
    ("(0.0 / 0) < 1", False),
    ("(0.0 / 0) <= 1", False),
    ("(0.0 / 0) >= 1", False),
    ("(0.0 / 0) > 1", False),
])
def test_where(one, cond, kept):
    assert len(one.execute(f"MATCH (n) WHERE {cond} RETURN n")) == (1 if kept else 0)


# ---- Labels: matched against the labels an element carries ----

LABELS = {
    "nodes": [
        {"id": "none", "labels": [], "props": {"k": "none"}},
        {"id": "a", "labels": ["A"], "props": {"k": "a"}},
        {"id": "b", "labels": ["B"], "props": {"k": "b"}},
        {"id": "ab", "labels": ["A", "B"], "props": {"k": "ab"}},
    ],
    "edges": [],
}


@pytest.mark.parametrize("label,expected", [
    ("A", ["a", "ab"]),
    ("!A", ["b", "none"]),
    ("A|B", ["a", "ab", "b"]),
    ("A&B", ["ab"]),
    ("A&!B", ["a"]),
    ("!(A|B)", ["none"]),
    ("Missing", []),
    ("!Missing", ["a", "ab", "b", "none"]),
])
def test_labels_match_actual_label_sets(tmp_path, label, expected):
    conn = open_graph(tmp_path, LABELS)
    assert names(conn.execute(f"MATCH (n:{label}) RETURN n.k AS k"), "k") == expected


def test_property_maps_in_patterns(people):
    assert names(people.execute("MATCH (n:Person {name: 'Ann'}) RETURN n.name AS name")) == ["Ann"]
    assert names(people.execute("MATCH (n {age: 30 + 11}) RETURN n.name AS name")) == ["Bob"]
    assert people.execute("MATCH (n:Person {age: '30'}) RETURN n") == []
    # Integer and float are distinct types: an integer property never equals a float literal
    # under the graph type, which the warning says, and the pattern is not run.
    with pytest.warns(UserWarning, match="^Binop Eq between types int and float is not defined$"):
        assert people.execute("MATCH (n:Person {age: 30.0}) RETURN n.name AS name") == []


def test_distinct(people):
    rows = people.execute("MATCH (n) RETURN DISTINCT n.age AS a")
    assert sorted(rows, key=lambda r: (r["a"] is None, r["a"] or 0)) == [{"a": 30}, {"a": 41}, {"a": None}]
    rows = people.execute("MATCH (n:Person) RETURN DISTINCT 1 AS one, 1.0 AS f")
    assert rows == [{"one": 1, "f": 1.0}]


def test_uncorrelated_exists_answers(one):
    assert one.execute("MATCH (n) RETURN EXISTS { MATCH (m) } AS e") == [{"e": True}]
