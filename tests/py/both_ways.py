"""Shared steps of the end-to-end tests that run the same statements with a faster road on and
off (its TORVEL_DISABLE_ switch unset and set) and compare what comes back.

roads_agree and switches_agree run a table of queries each way through each state of a graph
(as opened, under pending changes, saved); a failure names the switch, the state and the query.
A switch they are given must be one the registry in src/util/switches.h declares."""
import json
import math
import os
import re
import shutil
import warnings

import torvel


def signed(v):
    """A float as its sign (1.0 or -1.0), so that a comparison tells -0.0 from 0.0."""
    return math.copysign(1.0, v) if isinstance(v, float) else v


def as_is(rows):
    """Rows as they come, for an outcome() that compares them with == beside their repr."""
    return rows


def outcome(conn, text, cells):
    """What a statement gives: its error as raised, or its rows with `cells(rows)` beside their
    repr, which keeps what == hides (an int against a float)."""
    try:
        rows = conn.execute(text)
    except Exception as e:  # noqa: BLE001 - the error is compared as it is
        return ("error", type(e).__name__, str(e))
    return ("rows", repr(rows), cells(rows))


def both(conn, monkeypatch, switch, text, cells):
    """The outcome of `text` with `switch` unset, then set; the switch is left unset."""
    monkeypatch.delenv(switch, raising=False)
    fast = outcome(conn, text, cells)
    monkeypatch.setenv(switch, "")
    slow = outcome(conn, text, cells)
    monkeypatch.delenv(switch)
    return fast, slow


def rows_of(conn, monkeypatch, switch, queries):
    """Each query beside its rows, with `switch` set for the while (none when it is None);
    warnings are the same either way and not the point here."""
    with monkeypatch.context() as m:
        if switch:
            m.setenv(switch, "1")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [(q, conn.execute(q)) for q in queries]


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
ENTRY = re.compile(r'X\((\w+), "(TORVEL_\w+)", (\w+), (\w+),')


def registry():
    """Each switch of the registry (src/util/switches.h) as (id, name, kind, audience)."""
    with open(os.path.join(ROOT, "src", "util", "switches.h"), encoding="utf-8") as f:
        return [m.groups() for m in ENTRY.finditer(f.read())]


def known(switch):
    """Asserts that the registry declares `switch`: a name it does not declare is read by
    nothing, and setting it would compare a road with itself."""
    assert switch in {name for _, name, _, _ in registry()}, f"{switch} is not in src/util/switches.h"


def two_copies(tmp_path, graph):
    """Two connections, each to its own copy of the graph (a document as a dict or as text):
    one for each road, so that nothing one road builds or keeps as it runs serves the other."""
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, graph if isinstance(graph, str) else json.dumps(graph))
    other = str(tmp_path / "h.gdb")
    shutil.copy(path, other)
    return torvel.open(path), torvel.open(other)


def knit(n, props, edge_props=None):
    """A graph of `n` nodes with props(i), labelled P but every thirteenth Q, and edges that
    walks count in every way: 4n K edges spread over the nodes (with edge_props(j) where given),
    the same pair twice, self-loops, and edges of another label."""
    nodes = [{"id": f"n{i}", "labels": ["P"] if i % 13 else ["Q"], "props": props(i)} for i in range(n)]
    edges = [{"id": f"k{j}", "labels": ["K"], "endpoints": [f"n{(j * 7) % n}", f"n{(j * 13 + 1) % n}"],
              "directionality": "->"} for j in range(4 * n)]
    if edge_props:
        for j, e in enumerate(edges):
            e["props"] = edge_props(j)
    edges += [{"id": f"d{j}", "labels": ["K"], "endpoints": [f"n{j}", f"n{j + 1}"], "directionality": "->"}
              for j in range(0, 60, 3)]
    edges += [{"id": f"s{j}", "labels": ["K"], "endpoints": [f"n{j}", f"n{j}"], "directionality": "->"}
              for j in range(0, n, 17)]
    edges += [{"id": f"l{j}", "labels": ["L"], "endpoints": [f"n{j}", f"n{(j * 3) % n}"], "directionality": "->"}
              for j in range(0, n, 5)]
    return {"nodes": nodes, "edges": edges}


def heard(conn, text, cells=len):
    """outcome() of `text` beside the warnings it raised (kind and message, in order)."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        got = outcome(conn, text, cells)
    return got, [(w.category.__name__, str(w.message)) for w in seen]


def rows_given(answer):
    """The rows by their cells in what heard() gave (the rows themselves where the cells were
    `as_is`)."""
    (kind, _, rows), _ = answer
    assert kind == "rows", answer
    return rows


def by_cells(conn, text, cells):
    """heard() with the rows by `cells` alone: for rows whose repr shows what is no part of the
    answer (the order of an element's properties, which pending changes may shuffle)."""
    got, warned = heard(conn, text, cells)
    return (got if got[0] == "error" else (got[0], got[2])), warned


def roads_agree(fast, slow, monkeypatch, switch, queries, changes, cells=len, run=heard, rows_only=False,
                refused_changes=False):
    """Runs `queries` on `fast` with `switch` unset and on `slow` with it set, as the graph was
    opened, after each of `changes` (pending, not saved) and after a save, and asserts that each
    query gives the same on both: `run(conn, query, cells)` returns what is compared, by default
    the rows by repr (which tells -0.0 from 0.0, 1 from 1.0 and a float's last digit) and by
    `cells`, or the error, and the warnings. Each connection makes the changes on its own road.
    With `rows_only` each query must give rows (a query both roads refuse compares nothing);
    with `refused_changes` a change may be refused, alike on both."""
    known(switch)

    def change(conn, off, statement):
        with monkeypatch.context() as m:
            if off:
                m.setenv(switch, "1")
            try:
                quietly(conn, statement)
            except Exception as e:  # noqa: BLE001 - compared between the roads below
                if not refused_changes:
                    raise
                return type(e).__name__, str(e)
        return None

    for when in ["stored"] + list(changes) + ["saved"]:
        if when == "saved":
            fast.save()
            slow.save()
        elif when != "stored":
            assert change(fast, False, when) == change(slow, True, when), f"{switch}: {when}"
        got = answers(fast, monkeypatch, [switch], None, queries, cells, run)
        want = answers(slow, monkeypatch, [switch], switch, queries, cells, run)
        same(f"{switch}, {when}", queries, got, want, rows_only)


def switches_agree(conn, monkeypatch, switches, queries, changes, cells=len, run=heard, rows_only=False,
                   then=None):
    """Runs `queries` on one connection with none of `switches` set, then with each set in turn,
    as the graph was opened, after each of `changes` (pending, not saved) and after a save, and
    asserts that each query gives the same each way (`cells`, `run` and `rows_only` as for
    roads_agree). `then(when, got)`, where given, is a test's own check of each state: its name
    and what `run` gave for each query with no switch set."""
    for switch in switches:
        known(switch)
    for when in ["stored"] + list(changes) + ["saved"]:
        if when == "saved":
            conn.save()
        elif when != "stored":
            quietly(conn, when)
        got = answers(conn, monkeypatch, switches, None, queries, cells, run)
        for switch in switches:
            want = answers(conn, monkeypatch, switches, switch, queries, cells, run)
            same(f"{switch}, {when}", queries, got, want, rows_only)
        if then:
            then(when, got)


def plan_of(conn, capfd, monkeypatch, query):
    """What running `query` prints on stderr with TORVEL_TRACE_PLAN set: its plan."""
    monkeypatch.setenv("TORVEL_TRACE_PLAN", "1")
    capfd.readouterr()
    quietly(conn, query)
    return capfd.readouterr().err


def quietly(conn, statement):
    """Runs a statement whose warnings are not the point."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn.execute(statement)


def answers(conn, monkeypatch, switches, switch, queries, cells, run):
    """What `run` gives for each query with `switch` set and the rest of `switches` unset."""
    with monkeypatch.context() as m:
        for s in switches:
            m.delenv(s, raising=False)
        if switch:
            m.setenv(switch, "1")
        return [run(conn, q, cells) for q in queries]


def same(where, queries, got, want, rows_only):
    """Asserts that each query gave what it gave the other way, and rows where `rows_only`."""
    for q, g, w in zip(queries, got, want, strict=True):
        assert g == w, f"{where}: {q}"
        if rows_only:
            assert g[0][0] == "rows", f"{where}: {q}: {g}"
