"""ORDER BY ... LIMIT over the nodes of one node pattern, keyed by their properties, takes the
best rows from the property columns with a heap of LIMIT candidates (off with
TORVEL_DISABLE_COLUMN_TOPK; TORVEL_DISABLE_PROP_COLUMNS turns it off too, as it has no column
to read). It must give exactly the rows, in the same order, of the road it replaces: ties in
scan order, missing values last (or first under NULLS FIRST), NaN equal to everything, kinds
mixed in one key, pending changes of every kind, and after a save."""
import json
import shutil
import warnings

import pytest
import torvel
from both_ways import rows_given, switches_agree

N = 1200


SMALL_EDGES = [0, 239, 240, -1, 255, 256, 2**63 - 1, -2**63, 16, 1, 7]


def props_of(i):
    p = {"i": i, "name": f"n{i}", "r": i % 29}
    if i % 11:
        p["a"] = (i * 37) % 90
    # Floats with ties, signed zeros and integers among them; NaN and infinities come later.
    f = [i / 8, -0.0, 0.0, 1e308, -1e308, (i % 40) - 20, i % 7 / 2][i % 7]
    if i % 13:
        p["f"] = f
    # Texts with ties, and now and then an integer or a boolean in the same key.
    if i % 5:
        p["t"] = f"t{(i * 7) % 31:02d}" if i % 17 else [i, True][i % 2]
    p["b"] = i % 3 == 0
    # Texts compared bytewise: the empty text, prefixes, letters outside ASCII, case.
    p["u"] = ["", "e", "\u00e9", "ez", "\u00e9a", "E", "z"][i % 7] + ("" if i % 3 else str(i % 4))
    # Integers about the bounds of the ones a column keeps in its state byte.
    p["s"] = SMALL_EDGES[i % len(SMALL_EDGES)]
    if i % 9 == 0:
        p["big"] = 2**53 + (i % 3)
    elif i % 9 == 1:
        p["big"] = float(2**53)
    return p


def graph():
    nodes = [{"id": f"n{i}", "labels": [["P"], ["P", "Q"], ["Q"], []][i % 4], "props": props_of(i)}
             for i in range(N)]
    edges = [{"id": f"e{j}", "labels": ["K"], "endpoints": [f"n{j}", f"n{(j * 5 + 1) % N}"],
              "directionality": "->", "props": {}} for j in range(N)]
    return {"nodes": nodes, "edges": edges}


R = "RETURN p.i AS i, p.a AS a, p.f AS f, p.t AS t"
QUERIES = [
    f"MATCH (p:P) {R} ORDER BY p.a DESC, p.i LIMIT 10",
    f"MATCH (p:P) {R} ORDER BY p.a LIMIT 25",
    f"MATCH (p:P) {R} ORDER BY p.a, p.i DESC LIMIT 7",
    f"MATCH (p:P) {R} ORDER BY p.a DESC LIMIT 1",
    f"MATCH (p:P) {R} ORDER BY p.f LIMIT 40",
    f"MATCH (p:P) {R} ORDER BY p.f DESC LIMIT 40",
    f"MATCH (p:P) {R} ORDER BY p.f DESC, p.i LIMIT 60",
    f"MATCH (p:P) {R} ORDER BY p.f, p.a DESC NULLS FIRST LIMIT 80",
    f"MATCH (p:P) {R} ORDER BY p.t LIMIT 30",
    f"MATCH (p:P) {R} ORDER BY p.t DESC, p.a LIMIT 30",
    f"MATCH (p:P) {R}, p.u AS u ORDER BY p.u LIMIT 12",
    f"MATCH (p:P) {R}, p.u AS u ORDER BY p.u DESC, p.i DESC LIMIT 20",
    f"MATCH (p:P) {R}, p.name AS n ORDER BY p.name DESC LIMIT 15",
    f"MATCH (p:P) {R} ORDER BY p.t, p.f DESC LIMIT 300",
    f"MATCH (p:P) {R} ORDER BY p.b, p.a DESC, p.f LIMIT 15",
    f"MATCH (p:P) {R} ORDER BY p.big DESC, p.i LIMIT 12",
    f"MATCH (p:P) {R} ORDER BY p.big, p.i DESC LIMIT 12",
    f"MATCH (p:P) {R} ORDER BY p.none LIMIT 5",
    # One key: the losers among floats and texts are passed over by their words.
    f"MATCH (p:P) {R} ORDER BY p.f DESC LIMIT 1",
    f"MATCH (p:P) {R} ORDER BY p.f LIMIT 3",
    f"MATCH (p:P) {R}, p.u AS u ORDER BY p.u LIMIT 1",
    f"MATCH (p:P) {R}, p.u AS u ORDER BY p.u DESC LIMIT 4",
    f"MATCH (p:P) {R} ORDER BY p.t DESC LIMIT 2",
    f"MATCH (p:P) {R} ORDER BY p.big DESC LIMIT 2",
    f"MATCH (p:P) {R} ORDER BY p.f DESC NULLS FIRST LIMIT 3",
    f"MATCH (p:P) {R}, p.s AS s ORDER BY p.s DESC, p.i LIMIT 30",
    f"MATCH (p:P) {R}, p.s AS s ORDER BY p.s, p.i DESC LIMIT 30",
    f"MATCH (p:P) {R} ORDER BY p.a DESC NULLS LAST, p.i LIMIT 20",
    # More rows asked for than the label has: the heap never fills.
    f"MATCH (p:P) {R} ORDER BY p.a DESC, p.f LIMIT 4000",
    f"MATCH (p:Q) {R} ORDER BY p.f DESC LIMIT 4096",
    f"MATCH (p:P) WHERE p.r < 10 {R} ORDER BY p.a LIMIT 10",
    f"MATCH (p:P WHERE p.f > 0) {R} ORDER BY p.f, p.i LIMIT 10",
    f"MATCH (p:P {{b: true}}) {R} ORDER BY p.a DESC, p.i LIMIT 9",
    f"MATCH (p) {R} ORDER BY p.a, p.t LIMIT 33",
    f"MATCH (p:P|Q) {R} ORDER BY p.f DESC, p.i LIMIT 21",
    f"MATCH (p:P&Q) {R} ORDER BY p.a DESC LIMIT 21",
    f"MATCH (p:!P) {R} ORDER BY p.a DESC LIMIT 21",
    "MATCH (p:P) RETURN p ORDER BY p.a DESC, p.i LIMIT 3",
    "MATCH (p:P) RETURN p.i * 2 AS d, p.name AS n ORDER BY p.a, p.name DESC LIMIT 6",
    "MATCH (p:P) RETURN p.i AS i ORDER BY p.a DESC, p.i LIMIT 5000",
]

CHANGES = [
    "MATCH (p) WHERE p.i < 200 SET p.a = p.a + 1",
    "MATCH (p) WHERE p.i >= 200 AND p.i < 260 REMOVE p.a, p.f",
    "MATCH (p) WHERE p.i >= 260 AND p.i < 300 SET p.f = 0.0 / 0.0, p.t = 't99'",
    "MATCH (p) WHERE p.i >= 300 AND p.i < 310 SET p = {i: p.i, a: 95}",
    "MATCH (p) WHERE p.i >= 310 AND p.i < 330 REMOVE p:P",
    "MATCH (p) WHERE p.i >= 330 AND p.i < 350 SET p:P",
    "MATCH (p) WHERE p.i >= 1150 DETACH DELETE p",
    "INSERT (:P {i: 5000, a: 89, f: 2.5, t: 't00'}), (:P {i: 5001, a: 95}), (:P&Q {i: 5002, f: 0.0 / 0.0})",
    "MATCH (p) WHERE p.i = 5001 SET p.a = 96",
]


SWITCHES = ["TORVEL_DISABLE_COLUMN_TOPK", "TORVEL_DISABLE_TOPK_STATE_SKIP"]


def rows_of(conn, monkeypatch, off, switch="TORVEL_DISABLE_COLUMN_TOPK"):
    out = []
    with monkeypatch.context() as m:
        for name in SWITCHES:
            m.delenv(name, raising=False)
        if off:
            m.setenv(switch, "1")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            for q in QUERIES:
                out.append((q, conn.execute(q)))
    return out


def no_nan(v):
    # NaN never equals itself: compared as a marker.
    if isinstance(v, float) and v != v:
        return "NaN"
    if isinstance(v, list):
        return [no_nan(x) for x in v]
    if isinstance(v, dict):
        return {k: no_nan(x) for k, x in v.items()}
    return v


def same(a, b):
    return no_nan(a) == no_nan(b)


@pytest.fixture
def pair(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(graph()))
    conn = torvel.open(path)
    # NaN and infinities cannot be written in JSON: stored through statements and a save.
    conn.execute("MATCH (p) WHERE p.r = 2 AND p.f IS NOT NULL SET p.f = 0.0 / 0.0")
    conn.execute("MATCH (p) WHERE p.r = 3 AND p.f IS NOT NULL SET p.f = 1.0 / 0.0")
    conn.execute("MATCH (p) WHERE p.r = 4 AND p.f IS NOT NULL SET p.f = -1.0 / 0.0")
    conn.save()
    del conn
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    return path, other


def assert_same(fast, slow, monkeypatch, note="", switch="TORVEL_DISABLE_COLUMN_TOPK"):
    got, want = rows_of(fast, monkeypatch, False), rows_of(slow, monkeypatch, True, switch)
    for (q, g), (_, w) in zip(got, want):
        assert same(g, w), f"{note}: {q}"


def test_heap_over_columns_gives_the_rows_of_the_stream(pair, monkeypatch):
    fast, slow = torvel.open(pair[0]), torvel.open(pair[1])
    # The old road answers right where the answer is easy to compute: ties in id order (the
    # scan order), missing values last.
    want = sorted((i for i in range(N) if i % 4 in (0, 1)), key=lambda i: (i % 11 == 0, -((i * 37) % 90), i))
    assert [r["i"] for r in slow.execute(QUERIES[0])] == want[:10]
    assert_same(fast, slow, monkeypatch, "stored")
    # Twice: the second pass reads the columns the first one filled.
    assert_same(fast, slow, monkeypatch, "warm")
    for statement in CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert fast.execute(statement) == slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement)
    top = fast.execute("MATCH (p:P) RETURN p.i AS i, p.a AS a ORDER BY p.a DESC, p.i LIMIT 3")
    assert top == [{"i": 5001, "a": 96}, {"i": 300, "a": 95}, {"i": 301, "a": 95}]
    fast.save()
    slow.save()
    assert_same(fast, slow, monkeypatch, "saved")


def test_state_byte_skip_gives_the_rows_of_the_column_heap(pair, monkeypatch):
    # The skip on the first key's state byte and the label list read in place, against the
    # column heap without them (TORVEL_DISABLE_TOPK_STATE_SKIP): stored, warm, through every
    # kind of pending change (the list is then copied, the byte of a changed node not trusted)
    # and after a save.
    switch = "TORVEL_DISABLE_TOPK_STATE_SKIP"
    fast, slow = torvel.open(pair[0]), torvel.open(pair[1])
    assert_same(fast, slow, monkeypatch, "stored", switch)
    assert_same(fast, slow, monkeypatch, "warm", switch)
    for statement in CHANGES:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert fast.execute(statement) == slow.execute(statement)
        assert_same(fast, slow, monkeypatch, statement, switch)
        # And against the stream the heap replaces.
        assert_same(fast, slow, monkeypatch, statement)
    fast.save()
    slow.save()
    assert_same(fast, slow, monkeypatch, "saved", switch)
    assert_same(fast, slow, monkeypatch, "saved")


def test_state_byte_skip_follows_a_worst_key_of_every_kind(tmp_path, monkeypatch):
    # The worst kept key moves from a small integer to a large one, a float, a text, a boolean
    # and a missing value while the scan runs; each move remakes the byte table.
    path = str(tmp_path / "w.gdb")
    conn = torvel.open(path)
    values = ["1", "300", "2.5", "'x'", "true", "NULL", "0", "239", "240", "-1", "0.0 / 0.0", "-0.0", "false", "'a'"]
    inserts = ", ".join(f"(:P {{i: {i}, k: {values[(i * 5) % len(values)]}, j: {i % 4}}})" for i in range(300))
    conn.execute(f"INSERT {inserts}")
    conn.save()
    queries = []
    for k in (1, 2, 3, 7, 20):
        for order in ("p.k", "p.k DESC", "p.k, p.j", "p.k DESC, p.j DESC", "p.j, p.k DESC", "p.k NULLS FIRST"):
            queries.append(f"MATCH (p:P) RETURN p.i AS i, p.k AS k ORDER BY {order} LIMIT {k}")
    switches_agree(conn, monkeypatch, SWITCHES, queries,
                   ["MATCH (p:P) WHERE p.j = 1 AND p.i < 150 SET p.k = 5", "INSERT (:P {i: 999, k: 241})"],
                   no_nan, rows_only=True)


def test_ties_keep_scan_order_and_nan_ties_with_everything(tmp_path, monkeypatch):
    path = str(tmp_path / "t.gdb")
    conn = torvel.open(path)
    # Keys 1, 1, 1, 0, 1 with LIMIT 2 keep the 0 and the first 1; a NaN compares equal to every
    # number, so its place depends on where it meets them.
    conn.execute("INSERT (:P {i: 0, k: 1}), (:P {i: 1, k: 1}), (:P {i: 2, k: 1}), (:P {i: 3, k: 0}), (:P {i: 4, k: 1})")
    conn.execute("INSERT (:P {i: 5, k: 0.0 / 0.0}), (:P {i: 6, k: 'a'}), (:P {i: 7}), (:P {i: 8, k: -0.0}),"
                 " (:P {i: 9, k: 0})")
    conn.save()
    queries = ["MATCH (p:P) RETURN p.i AS i ORDER BY p.k LIMIT %d" % k for k in range(1, 11)]
    queries += ["MATCH (p:P) RETURN p.i AS i ORDER BY p.k DESC LIMIT %d" % k for k in range(1, 11)]
    queries += ["MATCH (p:P) RETURN p.i AS i ORDER BY p.k, p.i DESC LIMIT %d" % k for k in range(1, 11)]
    got = [conn.execute(q) for q in queries]
    monkeypatch.setenv("TORVEL_DISABLE_COLUMN_TOPK", "1")
    want = [conn.execute(q) for q in queries]
    assert got == want
    # Without the NaN and the text, LIMIT 2 over 1, 1, 1, 0, 1 keeps the 0 and the first 1.
    assert conn.execute("MATCH (p:P) WHERE p.i < 5 RETURN p.i AS i ORDER BY p.k LIMIT 2") == [{"i": 3}, {"i": 0}]
    monkeypatch.delenv("TORVEL_DISABLE_COLUMN_TOPK")
    assert conn.execute("MATCH (p:P) WHERE p.i < 5 RETURN p.i AS i ORDER BY p.k LIMIT 2") == [{"i": 3}, {"i": 0}]
    assert conn.execute("MATCH (p:P) WHERE p.i < 5 RETURN p.i AS i ORDER BY p.k DESC LIMIT 2") == [{"i": 0}, {"i": 1}]


def test_switched_off_columns_leave_the_old_road(pair, monkeypatch):
    conn = torvel.open(pair[0])
    q = QUERIES[0]
    want = conn.execute(q)
    monkeypatch.setenv("TORVEL_DISABLE_PROP_COLUMNS", "1")
    other = torvel.open(pair[1])
    assert other.execute(q) == want


def test_column_values_read_back_as_stored(pair, monkeypatch):
    conn = torvel.open(pair[0])
    want = {i: SMALL_EDGES[i % len(SMALL_EDGES)] for i in range(N)}
    # The first pass makes the columns (a key read often enough), the later ones read them.
    for _ in range(3):
        got = {r["i"]: r["s"] for r in conn.execute("MATCH (p) RETURN p.i AS i, p.s AS s")}
        assert got == want
        assert all(type(v) is int for v in got.values())
        ages = {r["i"]: r["a"] for r in conn.execute("MATCH (p) RETURN p.i AS i, p.a AS a")}
        assert ages == {i: props_of(i).get("a") for i in range(N)}
    conn.execute("MATCH (p) WHERE p.i < 5 SET p.s = 1000")
    got = {r["i"]: r["s"] for r in conn.execute("MATCH (p) WHERE p.i < 12 RETURN p.i AS i, p.s AS s")}
    assert got == {i: 1000 if i < 5 else want[i] for i in range(12)}


IMPROVING = 6000


def improving_keys(tmp_path, key):
    """A saved graph of IMPROVING nodes :P {i, k: key(i)} whose keys, read in node order, make the
    worst row a top-k keeps improve again and again: the first nodes come in falling order,
    then shuffled (key(i) is given that order's number)."""
    conn = torvel.open(str(tmp_path / "k.gdb"))

    def order(i):
        return IMPROVING - i if i < 2500 else (i * 7919) % 1009

    for lo in range(0, IMPROVING, 1000):
        conn.execute("INSERT " + ", ".join(f"(:P {{i: {i}, k: {key(i, order(i))}}})" for i in range(lo, lo + 1000)))
    conn.save()
    return conn


def test_text_verdicts_follow_a_worst_key_that_keeps_improving(tmp_path, monkeypatch):
    # Texts over many batches of the scan, with ties and an integer now and then: a text found
    # losing stays lost, one found contending is weighed again against each new worst key.
    conn = improving_keys(tmp_path, lambda i, k: str(i % 5) if i % 97 == 50 else f"'w{k:04d}'")
    queries = [f"MATCH (p:P) RETURN p.i AS i, p.k AS k ORDER BY {order} LIMIT {k}"
               for k in (1, 3, 50) for order in ("p.k", "p.k DESC")]

    def top(when, got):
        if when == "saved":
            assert rows_given(got[1]) == [{"i": 0, "k": "w6000"}]

    switches_agree(conn, monkeypatch, SWITCHES, queries, ["MATCH (p:P) WHERE p.i >= 3000 AND p.i < 3010 SET p.k = 'w0000'"],
                   no_nan, rows_only=True, then=top)


def test_float_losers_follow_a_worst_key_that_keeps_improving(tmp_path, monkeypatch):
    # Floats over many batches of the scan, with ties, both zeros, a NaN, an integer now and
    # then and integers past 2^53: a float passed over in the scan's first pass must lose to the
    # worst row kept exactly as the heap would weigh it.
    def key(i, k):
        if i % 211 == 7:
            return "0.0 / 0.0"
        if i % 97 == 50:
            return str(i % 5 + 300)
        if i % 89 == 3:
            return ["0.0", "-0.0"][i % 2]
        if i % 101 == 13:
            # Integers past 2^53 beside the float they all equal: ties that do not chain.
            return [str(2**53 + i % 3), "9007199254740992.0"][i % 2]
        return f"{k / 4.0}"

    conn = improving_keys(tmp_path, key)
    # A NaN kept ties with every row after it: what an earlier worst row beat may now win on p.i.
    queries = [f"MATCH (p:P) RETURN p.i AS i, p.k AS k ORDER BY {order} LIMIT {k}"
               for k in (1, 3, 50) for order in ("p.k", "p.k DESC", "p.k DESC, p.i DESC", "p.k, p.i",
                                                 "p.k * 2 DESC, p.i DESC", "-p.k, p.i")]
    switches_agree(conn, monkeypatch, SWITCHES + ["TORVEL_DISABLE_NODE_COMPUTED"], queries,
                   ["MATCH (p:P) WHERE p.i >= 3000 AND p.i < 3010 SET p.k = 2000.5"], no_nan, rows_only=True)
