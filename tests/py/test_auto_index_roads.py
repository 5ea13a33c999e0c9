"""The automatic indexes answer the same whichever way they are built.

The flat build (keys read from the records as views, filed in tables sized once) and the build
it replaced (TORVEL_DISABLE_FLAT_AUTO_INDEX) must register the same indexes and give the same
rows in the same order, before and after pending changes; a database without indexes gives the
same rows as a set. The values mix integers, floats (5 against 5.0, -0.0, NaN, infinities, 2^53
and its neighbours), texts (empty, non-ASCII, long), booleans, lists and absent properties.
"""
import json

import pytest
import torvel

TWO53 = 2 ** 53

# :Mx: every node has x and no two share a key, of every kind at once: automatic indexes.
MX_VALUES = ["5", "4", "-7", "5.5", "0.0 / 0.0", "1.0 / 0.0", "-1.0 / 0.0", "-0.0", "'x'", "'5'", "''",
             "'é\u00e9 ü'", "'" + "long" * 300 + "'", "true", "false", str(TWO53 + 1), f"{TWO53}.0",
             str(-TWO53), "0.1", "-2.5"]
# :Tx: texts only, one per node; :Ix: integers only; both get automatic indexes.
TX_VALUES = [f"'t{i:03d}'" for i in range(60)] + ["'T'", "'€'", "''"]
IX_VALUES = [str(i * 7 - 100) for i in range(60)] + [str(2 ** 62), str(-2 ** 63 + 1)]
# No automatic index: a repeated key (5 and 5.0), a missing value, a list, a null.
NO_VALUES = {"Rp": ["5", "5.0", "6"], "Ms": ["1", None, "2"], "Ls": ["1", "[1]", "2"], "Nl": ["1", "null", "2"]}

PENDING = [
    "INSERT (:Mx {k: 100, x: 6}), (:Mx {k: 101, x: 'y'}), (:Tx {k: 102, x: 't005'}), (:Ix {k: 103, x: 5})",
    "MATCH (n:Mx {k: 0}) SET n.x = 'q'",
    "MATCH (n:Tx {k: 3}) SET n.x = 't004'",
    "MATCH (n:Ix {k: 7}) DELETE n",
    "MATCH (n:Mx {k: 13}) REMOVE n.x",
]

PROBES = ["5", "5.0", "5.5", "-0.0", "0", "0.0 / 0.0", "1.0 / 0.0", "'x'", "'5'", "''", "'é\u00e9 ü'", "true", "false",
          str(TWO53), str(TWO53 + 1), f"{TWO53}.0", "'t005'", "'t004'", "'€'", "-100", "-93", str(2 ** 62),
          "6", "'y'", "'q'", "null"]
RANGES = [("> 4", "< 6"), (">= 5", "<= 5.5"), ("> 'a'", "< 'z'"), (">= ''", "< 't01'"), (">= false", "<= true"),
          ("> -1e999", "< 1e999"), ("> -100", "<= 0")]


def queries():
    qs = ["SHOW INDEXES"]
    for label in ("Mx", "Tx", "Ix", *NO_VALUES):
        for v in PROBES:
            qs += [f"MATCH (n:{label} {{x: {v}}}) RETURN n.k AS k",
                   f"MATCH (n:{label}) WHERE n.x = {v} RETURN n.k AS k"]
        for lo, hi in RANGES:
            qs += [f"MATCH (n:{label}) WHERE n.x {lo} AND n.x {hi} RETURN n.k AS k",
                   f"MATCH (n:{label}) WHERE n.x {lo} RETURN n.k AS k"]
        qs += [f"MATCH (n:{label}) RETURN n.k AS k ORDER BY n.x",
               f"MATCH (n:{label}) RETURN n.k AS k ORDER BY n.x DESC LIMIT 5"]
    return qs


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("auto_roads") / "g.gdb")
    nodes = []
    groups = [("Mx", MX_VALUES), ("Tx", TX_VALUES), ("Ix", IX_VALUES), *NO_VALUES.items()]
    for label, values in groups:
        for i, v in enumerate(values):
            props = f"k: {i}" + ("" if v is None else f", x: {v}")
            nodes.append(f"(:{label} {{{props}}})")
    torvel.import_json_str(path, json.dumps({"nodes": [], "edges": []}))
    conn = torvel.open(path)
    conn.execute("INSERT " + ", ".join(nodes))
    conn.save()
    return path


def run(path, monkeypatch, pending, env):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    conn = torvel.open(path)
    for name in env:
        monkeypatch.delenv(name)
    out = []
    for statement in pending:
        conn.execute(statement)
    for q in queries():
        try:
            out.append((q, conn.execute(q)))
        except ValueError as e:  # a comparison the checker refuses is refused on every road
            out.append((q, str(e)))
    return out


@pytest.mark.parametrize("pending", [[], PENDING], ids=["stored", "pending"])
def test_flat_build_answers_as_the_old_build(db, monkeypatch, pending):
    flat = run(db, monkeypatch, pending, {})
    old = run(db, monkeypatch, pending, {"TORVEL_DISABLE_FLAT_AUTO_INDEX": "1"})
    for (q, a), (_, b) in zip(flat, old):
        assert a == b, q
    names = [i["name"] for i in flat[0][1] if i["prop"] == "x"]
    assert names == ["Ix_x_auto_btree", "Ix_x_auto_hash", "Mx_x_auto_btree", "Mx_x_auto_hash", "Tx_x_auto_btree",
                     "Tx_x_auto_hash"]
    plain = run(db, monkeypatch, pending, {"TORVEL_DISABLE_AUTO_INDEXES": "1"})
    key = lambda r: json.dumps(r, sort_keys=True)
    for (q, a), (_, b) in zip(flat[1:], plain[1:]):
        assert sorted(map(key, a)) == sorted(map(key, b)) if isinstance(a, list) else a == b, q


@pytest.mark.parametrize("kinds", ["hash", "btree", "none"])
def test_flat_build_lists_and_warns_as_the_old_build(db, run_python, kinds):
    code = (
        "import sys, torvel\n"
        "c = torvel.open(sys.argv[1])\n"
        "print(c.execute('SHOW INDEXES'))\n"
        "print(c.execute(\"MATCH (n:Mx {x: 'x'}) RETURN n.k AS k\"))\n"
    )
    outs = []
    for disable in (False, True):
        env_code = ("import os\nos.environ['TORVEL_DEBUG_INDEXES'] = ''\n"
                    f"os.environ['TORVEL_AUTO_INDEX_KINDS'] = '{kinds}'\n"
                    + ("os.environ['TORVEL_DISABLE_FLAT_AUTO_INDEX'] = ''\n" if disable else ""))
        r = run_python(env_code + code, db)
        assert r.returncode == 0, r.stderr
        outs.append((r.stdout, r.stderr))
    assert outs[0] == outs[1]
    assert "auto-built" in outs[0][1]


# A fresh connection's first lookup of one pair builds that pair's index alone
# (TORVEL_DISABLE_SINGLE_PAIR_INDEX: the whole registry). Whatever comes first, and whatever
# follows it (the same pair again, another pair, a range, an order, changes, SHOW INDEXES, a
# save), every answer is the same on both roads.
FIRST_LOOKUPS = [f"MATCH (n:{label} {{x: {v}}}) RETURN n.k AS k"
                 for label in ("Mx", "Tx", "Ix", *NO_VALUES)
                 for v in ("5", "5.0", "'x'", "'t005'", "-93", str(TWO53), f"{TWO53}.0", "0.0 / 0.0", "true", "null")]
FIRST_LOOKUPS += ["MATCH (n:Mx) WHERE n.x = 'é\u00e9 ü' RETURN n.k AS k", "MATCH (n:Tx {k: 3}) RETURN n.x AS x",
                  "MATCH (n:Nope {x: 1}) RETURN n.k AS k", "MATCH (n:Mx {nope: 1}) RETURN n.k AS k"]
AFTER_FIRST = [
    "MATCH (n:Mx {x: 5}) RETURN n.k AS k",
    "MATCH (n:Tx {x: 't005'}) RETURN n.k AS k",
    "MATCH (n:Ix) WHERE n.x > -100 AND n.x <= 0 RETURN n.k AS k",
    "MATCH (n:Tx) RETURN n.k AS k ORDER BY n.x DESC LIMIT 3",
    PENDING[0],
    "MATCH (n:Tx {x: 't005'}) RETURN n.k AS k",
    "MATCH (n:Mx {x: 6}) RETURN n.k AS k",
    "SHOW INDEXES",
]


def first_lookup_run(path, monkeypatch, first, single, then):
    if not single:
        monkeypatch.setenv("TORVEL_DISABLE_SINGLE_PAIR_INDEX", "1")
    conn = torvel.open(path)
    out = []
    for q in [first, first, *then]:
        try:
            out.append(conn.execute(q))
        except ValueError as e:
            out.append(str(e))
    monkeypatch.delenv("TORVEL_DISABLE_SINGLE_PAIR_INDEX", raising=False)
    return out


@pytest.mark.parametrize("then", [AFTER_FIRST, AFTER_FIRST[4:], ["SHOW INDEXES"]], ids=["lookups", "changes", "show"])
def test_single_pair_index_answers_as_the_whole_build(db, monkeypatch, capfd, then):
    for first in FIRST_LOOKUPS:
        capfd.readouterr()
        single = first_lookup_run(db, monkeypatch, first, True, then)
        single_err = capfd.readouterr().err
        whole = first_lookup_run(db, monkeypatch, first, False, then)
        assert (single, single_err) == (whole, capfd.readouterr().err), first


def test_single_pair_index_before_changes_and_saves(tmp_path, monkeypatch):
    outs = []
    for single in (True, False):
        path = str(tmp_path / f"{single}.gdb")
        torvel.import_json_str(path, json.dumps({"nodes": [], "edges": []}))
        setup = torvel.open(path)
        setup.execute("INSERT " + ", ".join(f"(:P {{id: {i}, name: 'p{i}', age: {i % 7}}})" for i in range(300)))
        setup.save()
        if not single:
            monkeypatch.setenv("TORVEL_DISABLE_SINGLE_PAIR_INDEX", "1")
        conn = torvel.open(path)
        out = [conn.execute("MATCH (n:P {id: 77}) RETURN n.name AS name")]
        # A failed statement leaves nothing pending; the pair's index still answers.
        with pytest.raises(ValueError):
            conn.execute("MATCH (n:P) WHERE n.id = 5 OR n.id = 8 DELETE n, 1")
        out.append(conn.execute("MATCH (n:P {id: 5}) RETURN n.name AS name"))
        conn.execute("MATCH (n:P {id: 5}) SET n.id = 1000")
        out.append(conn.execute("MATCH (n:P {id: 1000}) RETURN n.name AS name"))
        out.append(conn.execute("MATCH (n:P {id: 5}) RETURN n.name AS name"))
        conn.execute("MATCH (n:P {id: 6}) DELETE n")
        conn.save()
        out.append(conn.execute("MATCH (n:P {id: 6}) RETURN n.name AS name"))
        out.append(conn.execute("MATCH (n:P {name: 'p1000'}) RETURN n.id AS id"))
        out.append(conn.execute("MATCH (n:P {id: 1000}) RETURN n.name AS name"))
        reopened = torvel.open(path)
        out.append(reopened.execute("MATCH (n:P {age: 3}) RETURN count(*) AS c"))
        out.append(reopened.execute("MATCH (n:P {id: 1000}) RETURN n.name AS name"))
        out.append(reopened.execute("SHOW INDEXES"))
        monkeypatch.delenv("TORVEL_DISABLE_SINGLE_PAIR_INDEX", raising=False)
        outs.append(out)
    assert outs[0] == outs[1]
    assert outs[0][0] == [{"name": "p77"}] and outs[0][2] == [{"name": "p5"}] and outs[0][4] == []
