"""List literals of numbers are read straight to their value; TORVEL_DISABLE_NUMBER_LIST reads
every element as an expression. Both must give the same values (bit for bit, signs of zero and
integer wrapping included) and the same errors, and leave every other list to the general
reading."""
import json

import pytest
import torvel
import both_ways
from both_ways import signed


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("lists") / "g.gdb")
    torvel.import_json_str(path, json.dumps({"nodes": [{"id": "a", "labels": ["N"], "props": {"id": 5}}],
                                             "edges": []}))
    return torvel.open(path)


def cells(rows):
    return [[signed(x) for x in r["v"]] if isinstance(r["v"], list) else r["v"] for r in rows]


def both(conn, monkeypatch, text):
    return both_ways.both(conn, monkeypatch, "TORVEL_DISABLE_NUMBER_LIST", text, cells)


LISTS = [
    # (list text, expected value or None where only the agreement is checked)
    ("[1, -2, 3.5, -4.25]", [1, -2, 3.5, -4.25]),
    ("[0, -0, 0.0, -0.0]", [0, 0, 0.0, -0.0]),
    ("[9223372036854775807, -9223372036854775807]", [9223372036854775807, -9223372036854775807]),
    ("[1e308, -1e-320, 2.5E3, .5, 1.]", None),
    ("[ 1 ,\n -2 /* c */ , 3 -- c\n ]", [1, -2, 3]),
    ("[-1]", [-1]),
    ("[[1, -2], [3.0]]", [[1, -2], [3.0]]),
    # Lists the general reading takes, with a value or an error.
    ("[1, 2 + 3]", None),
    ("[1, -2 * 3]", None),
    ("[- -1]", None),
    ("[-(1)]", None),
    ("[1, 'a', -2]", None),
    ("[1, null]", None),
    ("[1,]", None),
    ("[1 2]", None),
    ("[-]", None),
    ("[1, -]", None),
    ("[1, 2", None),
    # The statement ends inside the list: after a sign, after an element, after a comma.
    ("[1, -", None),
    ("[-", None),
    ("[1, 2, -3", None),
    ("[1.5,", None),
    ("[1, 2][1]", None),
    ("[1, 2.5] + [3]", None),
    ("[-1.5, n.id]", None),
    ("[9223372036854775808]", None),
]


@pytest.mark.parametrize("lst,want", LISTS, ids=[t for t, _ in LISTS])
def test_number_lists_read_as_every_element_would(conn, monkeypatch, lst, want):
    fast, slow = both(conn, monkeypatch, f"MATCH (n:N) RETURN {lst} AS v")
    assert fast == slow
    if want is not None:
        assert fast[0] == "rows"
        assert fast[1] == repr([{"v": want}])


@pytest.mark.parametrize("depth", [250, 253, 254, 255, 256, 300])
def test_a_sign_at_the_nesting_limit_fails_as_it_would(conn, monkeypatch, depth):
    # A negated element nests one level deeper than its list: near the limit the sign alone
    # is too deep, with the same message at the same position.
    for inner in ("-1", "1, -1", "1"):
        text = "MATCH (n:N) RETURN " + "[" * depth + inner + "]" * depth + " AS v"
        fast, slow = both(conn, monkeypatch, text)
        assert fast == slow, (depth, inner)


NOT_A_TYPE = "non-constant list literal elements are not supported yet"
# "[" followed by what may start a type is tried as a list type first; anything else is a list
# literal at once. Both readings, their errors and the nesting limit, as they have always been.
TYPE_OR_LITERAL = [
    ("[INT]", ("rows", None)),
    ("[*]", ("rows", None)),
    ("[ANY]", ("rows", None)),
    ("[[INT]]", ("rows", None)),
    ("[{a INT}]", ("rows", None)),
    ("[str]", ("rows", None)),
    ("[INT, 1]", ("error", NOT_A_TYPE)),
    ("[1, INT]", ("error", NOT_A_TYPE)),
    ("[-INT]", ("error", NOT_A_TYPE)),
    ("[n]", ("error", NOT_A_TYPE)),
    ("[LIST<INT>]", ("error", "expected expression, got List")),
    ("['x', 2]", ("rows", ["x", 2])),
    ("[1.5e3, 'é']", ("rows", [1500.0, "é"])),
    ("[é]", ("error", "unexpected character: 'é' at position 20")),
    ("[true, false]", ("rows", [True, False])),
    ("[(1)]", ("rows", [1])),
    ("[{a: 1}]", ("rows", [{"a": 1}])),
    ("[[1, 2], 3]", ("rows", [[1, 2], 3])),
    ("[x IN [1, 2] | x]", ("rows", [1, 2])),
    ("[" * 300 + "1" + "]" * 300, ("error", "nesting too deep at position 263")),
    ("[" * 300 + "INT" + "]" * 300, ("error", "nesting too deep at position 263")),
    ("[" * 301 + "]" * 301, ("error", "nesting too deep at position 263")),
]


@pytest.mark.parametrize("lst,want", TYPE_OR_LITERAL, ids=[t[:20] for t, _ in TYPE_OR_LITERAL])
def test_a_list_type_or_a_list_literal(conn, lst, want):
    try:
        got = ("rows", conn.execute(f"MATCH (n:N) RETURN {lst} AS v")[0]["v"])
    except ValueError as e:
        got = ("error", str(e))
    assert got == want
