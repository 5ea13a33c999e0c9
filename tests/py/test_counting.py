"""RETURN count(*) counts without building rows: over a chain that repeats no variable it carries
per-node counts along the chain. Every count must equal the number of rows the same MATCH
returns."""
import json
import warnings

import pytest
import torvel

from test_triejoin import GRAPH


@pytest.fixture(scope="module")
def conn(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("counting") / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    return torvel.open(path)


@pytest.mark.parametrize("pattern", [
    "(a)-[]->(b)-[]->(c)",
    "(a)-[]->(b)-[]->(c)-[]->(d)",
    "(a)<-[]-(b)<-[]-(c)",
    "(a)-[]-(b)-[]-(c)",
    "(a)~[]~(b)~[]~(c)",
    "(a)-[]-(b)<-[]-(c)",
    "(a)-[]-(b)<-[]-(c)-[]->(d)",
    "(a)<-[]-(b)-[]->(c)<-[]-(d)",
    "(a:A)-[:R]->(b)-[]->(c:B)",
    "(a)-[:R|S]->(b:!A)-[e:S]->(c)",
    "(a {age: 30})-[]->(b)-[{w: 2}]->(c)",
    "(a:A&B)-[:A&B]->(b)-[]-(c)",
    "(a:P)~[]~(b)-[]-(c)",
    "(a:P)~[:U]~(b)~[:U]~(c)",
    "(a)-[:U]-(b)-[:R]-(c:A)",
    "(a)<-[:S]-(b:B)-[:R]->(c)",
    # Not chains the counting walks: a repeated variable, a WHERE.
    "(a)-[]->(b)-[]->(a)",
    "(a)-[]->(b)-[]->(c) WHERE a.age < c.age",
])
def test_count_equals_the_rows(conn, pattern):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        rows = conn.execute(f"MATCH {pattern} RETURN a")
        count = conn.execute(f"MATCH {pattern} RETURN count(*) AS c")
    assert count == [{"c": len(rows)}]


def test_count_sees_pending_label_changes(tmp_path):
    path = str(tmp_path / "g.gdb")
    torvel.import_json_str(path, json.dumps(GRAPH))
    conn = torvel.open(path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        conn.execute("MATCH (n {name: 'b'}) REMOVE n:B")
        conn.execute("MATCH (n {name: 'b'}) SET n:A")
        conn.execute("MATCH (x {name: 'c'}), (y {name: 'a'}) INSERT (x)-[:R]->(y)")
        conn.execute("MATCH ()-[e {name: 'ab'}]->() DELETE e")
        for pattern in ["(a:A)-[:R]->(b:A)-[:R]->(c)", "(a)-[:R]->(b:B)-[]->(c)", "(a)-[:R]-(b)-[:R]-(c:A)"]:
            rows = conn.execute(f"MATCH {pattern} RETURN a")
            assert conn.execute(f"MATCH {pattern} RETURN count(*) AS c") == [{"c": len(rows)}], pattern
