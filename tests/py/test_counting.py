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
