"""Built-in functions and CAST through Connection.execute."""
import json
import math

import pytest
import torvel

INT64_MAX = 9223372036854775807
INT64_MIN = -9223372036854775808


@pytest.fixture(scope="module")
def one(tmp_path_factory):
    """A single node: every expression query returns exactly one row."""
    path = str(tmp_path_factory.mktemp("builtins") / "one.gdb")
    doc = {"nodes": [{"id": "x", "labels": ["X"], "props": {"v": 1, "s": " 42 ", "d": "2024-02-29"}}], "edges": []}
    torvel.import_json_str(path, json.dumps(doc))
    return torvel.open(path)


def value(conn, expr):
    [row] = conn.execute(f"MATCH (n:X) RETURN {expr} AS r")
    return row["r"]


@pytest.mark.parametrize("expr,want", [
    ("SQRT(-1)", None),
    ("sqrt(16)", 4.0),
    ("ROUND(2.5)", 3.0),
    ("ROUND(-2.5)", -3.0),
    ("round(0.49999999999999994)", 0.0),
    ("FLOOR(3)", 3.0),
    ("CEIL(2.1)", 3.0),
    ("CEILING(2.1)", 3.0),
    ("ABS(-5)", 5),
    (f"ABS({INT64_MIN + 1} - 1)", None),  # out of range, as division by zero is
    ("abs(-2.5)", 2.5),
    ("SIGN(-7)", -1),
    ("POWER(2, 10)", 1024.0),
    ("EXP(0)", 1.0),
    ("LN(0)", None),
    ("SQRT(NULL)", None),
    ("POW(NULL, 2)", None),
    # Built from the row, not folded from constants.
    ("abs(n.v - 3)", 2),
    ("CAST(n.s AS INTEGER)", 42),
    ("CAST(' 42 ' AS INTEGER)", 42),
    ("CAST('4.2' AS INTEGER)", None),
    ("CAST(1e300 AS INTEGER)", INT64_MAX),
    ("CAST(-1e300 AS INTEGER)", INT64_MIN),
    ("CAST(-2.9 AS INTEGER)", -2),
    ("CAST(true AS INTEGER)", None),
    ("CAST(NULL AS INTEGER)", None),
    ("CAST(' 2.5 ' AS FLOAT)", 2.5),
    ("CAST(7 AS FLOAT)", 7.0),
    ("DATE('2024-02-29')", "2024-02-29"),
    ("DATE(n.d)", "2024-02-29"),
    ("DATE('2023-02-29')", None),
    ("DATE({year: 2024, month: 2, day: 29})", "2024-02-29"),
    ("DATE({year: 2023, month: 2, day: 29})", None),
    ("DATE(CASE WHEN n.v = 1 THEN 17 ELSE 'x' END)", None),
    ("LOCAL_DATETIME('2024-01-02T03:04:05.7')", "2024-01-02T03:04:05.700"),
    ("LOCAL_DATETIME({year: 2024, month: 1, day: 2, hour: 3, minute: 4})", "2024-01-02T03:04:00"),
    ("LOCAL_DATETIME({year: 2024, month: 1, day: 2, hour: 24})", None),
    ("SQRT(CASE WHEN n.v = 1 THEN 'x' ELSE 4 END)", None),
])
def test_builtin_values(one, expr, want):
    got = value(one, expr)
    assert got == want and type(got) is type(want), (expr, got)


def test_float_results(one):
    assert value(one, "LOG(10, 1000)") == pytest.approx(3.0)
    assert math.isnan(value(one, "CAST('nan' AS FLOAT)"))
    assert value(one, "CAST('-inf' AS FLOAT)") == -math.inf
    assert value(one, "DEGREES(RADIANS(90))") == pytest.approx(90.0)


def test_clock(one):
    today = value(one, "DATE()")
    now = value(one, "LOCAL_DATETIME()")
    assert len(today) == 10 and today[4] == "-" and now[10] == "T" and today >= "2024"


def test_a_failing_argument_fails_the_call_and_filters_drop_the_row(one):
    assert value(one, "ABS(1 / 0)") is None
    assert one.execute("MATCH (n:X) WHERE SQRT(1 / 0) IS NULL RETURN n.v AS v") == [{"v": 1}]
    assert one.execute("MATCH (n:X) WHERE SQRT(n.v) > 0.0 RETURN n.v AS v") == [{"v": 1}]


@pytest.mark.parametrize("expr,message", [
    ("DATE(17)", "Type error: DATE expects a string or a field record, got int"),
    ("SQRT('x')", "Type error: SQRT expects a numeric argument, got str"),
    ("CAST(TRUE AS INTEGER)", "Type error: Variable TRUE not found in context"),
])
def test_arguments_of_a_known_wrong_type_are_refused_before_running(one, expr, message):
    with pytest.raises(ValueError) as e:
        value(one, expr)
    assert str(e.value) == message


@pytest.mark.parametrize("expr", ["NO_SUCH_FUNCTION(1)", "SQRT(1, 2)", "ABS()"])
def test_unknown_functions_and_wrong_arity_are_refused(one, expr):
    with pytest.raises(ValueError):
        one.execute(f"MATCH (n:X) RETURN {expr} AS r")
