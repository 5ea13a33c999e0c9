"""Statements are lexed from their UTF-8 bytes where they lie; TORVEL_DISABLE_UTF8_LEXER decodes
them into scalar values first. Both readings must give the same rows and the same errors, with
positions counted in characters however many bytes precede them."""
import json

import pytest
import torvel
import both_ways
from both_ways import signed

SWITCH = "TORVEL_DISABLE_UTF8_LEXER"


@pytest.fixture()
def conn(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps({
        "nodes": [
            {"id": "a", "labels": ["N"], "props": {"id": 1, "name": "été", "tag": "日本"}},
            {"id": "b", "labels": ["N"], "props": {"id": 2, "name": "x", "tag": "😀"}},
            {"id": "c", "labels": ["Ü"], "props": {"id": 3, "name": "ü"}},
        ],
        "edges": [{"id": "e1", "labels": ["R"], "endpoints": ["a", "b"], "directionality": "->", "props": {}}],
    }))
    return torvel.open(path)


def cells(rows):
    return [[signed(v) for v in r.values()] for r in rows if isinstance(r, dict)]


def both(conn, monkeypatch, text):
    """The bytes road's outcome, then the scalar road's."""
    return both_ways.both(conn, monkeypatch, SWITCH, text, cells)


STATEMENTS = [
    # (statement, expected outcome kind and a text the outcome must contain, or None)
    ("MATCH (n:N) WHERE n.name = 'été' RETURN n.id AS id", ("rows", "'id': 1")),
    ("MATCH (n:N) WHERE n.tag = '😀' RETURN n.id AS id", ("rows", "'id': 2")),
    ("MATCH (n:N)\u3000WHERE\u00a0n.tag = '日本' RETURN n.name AS name", ("rows", "'name': 'été'")),
    ("MATCH (n:N) /* ü ü */ RETURN n.id AS id -- é\n ORDER BY id DESC", ("rows", "'id': 2")),
    ("MATCH (n:N) RETURN [1.5, -2e3, 7, -0.0] AS v, 'ä' AS s", ("rows", "'s': 'ä'")),
    ("MATCH (n:N) WHERE n.name = 'été RETURN n", ("error", "unterminated string literal at position 27")),
    ("MATCH (n:N) WHERE n.name = 'été' RETURN n.é", ("error", "unexpected character: 'é' at position 42")),
    ("MATCH (n:Ü) RETURN n", ("error", "unexpected character: 'Ü' at position 9")),
    ("MATCH (n:N) /* 😀 RETURN n", ("error", "unterminated comment at position 12")),
    ("MATCH (n:N) WHERE n.tag = '😀' AND n.id = 99999999999999999999 RETURN n",
     ("error", "integer literal out of range: 99999999999999999999 at position 41")),
    ("MATCH (n:N) WHERE n.tag = '日本' RETURN n.id AS id, n.name = 'x' AS is_x ORDER BY id", ("rows", None)),
    ("MATCH (n:N)-[e:R]->(m) WHERE m.tag = '😀' RETURN n.name AS a, m.name AS b", ("rows", "'a': 'été'")),
    ("MATCH (n:N) RETURN count\u00a0(n) AS c", ("rows", "'c': 2")),
    ("MATCH (n:N) RETURN n.id AS id ORDER\u2029BY id NULLS\u0085LAST", ("rows", None)),
    ("MATCH (n:N) RETURN n.id AS id ORDER\u200bBY id", ("error", None)),
    ("MATCH (n:N) RETURN n.name AS name, n.tag AS tag; ", ("rows", None)),
    ("MATCH (n:N) RETURN \ufeff1", ("error", "unexpected character: '\ufeff' at position 19")),
    ("MATCH (n:N) RETURN n.id AS \u00e9", ("error", None)),
]


@pytest.mark.parametrize("text,want", STATEMENTS, ids=[str(i) for i in range(len(STATEMENTS))])
def test_both_readings_agree(conn, monkeypatch, text, want):
    bytes_road, scalar_road = both(conn, monkeypatch, text)
    assert bytes_road == scalar_road
    kind, part = want
    assert bytes_road[0] == kind, bytes_road
    if part is not None:
        assert part in (bytes_road[1] if kind == "rows" else bytes_road[2])


def test_both_readings_agree_over_pending_changes_and_after_save(conn, monkeypatch):
    reads = [
        "MATCH (n:N) WHERE n.name = 'ñandú' RETURN n.id AS id",
        "MATCH (n) WHERE n.tag = '日本' OR n.tag = '✓' RETURN n.id AS id, n.name AS name ORDER BY id",
        "MATCH (n:N) RETURN n.name AS name ORDER BY name",
    ]
    steps = [
        ("INSERT (:N {id: 10, name: 'ñandú', tag: '✓'})", {"nodes_inserted": 1}),
        ("MATCH (n:N) WHERE n.name = 'été' SET n.tag = '✓'", {"nodes_modified": 1}),
        ("MATCH (n:N) WHERE n.tag = '😀' DETACH DELETE n", {"nodes_deleted": 1, "edges_deleted": 1}),
    ]
    # Each change is made once, by the two readings in turn; every read is made by both.
    for i, (step, counts) in enumerate(steps):
        if i % 2:
            monkeypatch.setenv(SWITCH, "")
        result = conn.execute(step)
        monkeypatch.delenv(SWITCH, raising=False)
        assert {k: result[k] for k in counts} == counts
        for r in reads:
            bytes_road, scalar_road = both(conn, monkeypatch, r)
            assert bytes_road == scalar_road
            assert bytes_road[0] == "rows"
    assert "'id': 10" in both(conn, monkeypatch, reads[0])[0][1]
    conn.save()
    for r in reads:
        bytes_road, scalar_road = both(conn, monkeypatch, r)
        assert bytes_road == scalar_road
        assert bytes_road[0] == "rows"
