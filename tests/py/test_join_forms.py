"""Multi-way joins in every written form: one path, comma joins, several MATCH statements, with
and without a lone node part, counted and listed. Each faster road is compared with the road it
replaces on the same queries (its TORVEL_DISABLE_* switch, or the triejoin turned off), on the
saved graph and with pending changes."""
import json
import random

import pytest
import torvel

SWITCHES = ["TORVEL_DISABLE_LTJ", "TORVEL_DISABLE_CONJUNCTIVE_CHAIN", "TORVEL_DISABLE_LTJ_COUNT_TEST",
            "TORVEL_DISABLE_COUNT_DIFFERENCE", "TORVEL_DISABLE_OPTIONAL_MEMO", "TORVEL_DISABLE_OPTIONAL_COUNT",
            "TORVEL_DISABLE_COUNT_CLOSED_CHAIN", "TORVEL_DISABLE_COUNT_CHAIN_TEST", "TORVEL_DISABLE_EXISTS_EDGE_TEST",
            "TORVEL_DISABLE_OPTIONAL_CHAIN_COUNT", "TORVEL_DISABLE_COUNT_PAIR_DIFFERENCE",
            "TORVEL_DISABLE_COUNT_CYCLE_MERGE"]


def social_graph(seed=5):
    """A small social graph: persons who know each other (a few both ways, one knowing
    itself), cities in countries, tags, posts and comments with creators and tags, and an
    undirected edge and a node without labels to keep label tests honest."""
    rng = random.Random(seed)
    nodes, edges = [], []

    def n(vid, *labels, **props):
        nodes.append({"id": vid, "labels": list(labels), "props": props})

    def e(src, label, dst, directed=True):
        edges.append({"id": f"e{len(edges)}", "labels": [label], "endpoints": [src, dst],
                      "directionality": "->" if directed else "~~"})

    persons = [f"p{i}" for i in range(24)]
    for i, p in enumerate(persons):
        n(p, "Person", age=18 + i)
    for c in range(3):
        n(f"co{c}", "Country")
    for c in range(6):
        n(f"ci{c}", "City")
        e(f"ci{c}", "IS_PART_OF", f"co{c % 3}")
    for t in range(5):
        n(f"t{t}", "Tag")
    for p in persons:
        e(p, "IS_LOCATED_IN", f"ci{rng.randrange(6)}")
        for t in rng.sample(range(5), rng.randrange(0, 3)):
            e(p, "HAS_INTEREST", f"t{t}")
    for _ in range(70):
        a, b = rng.sample(persons, 2)
        e(a, "KNOWS", b)
    e("p0", "KNOWS", "p0")
    e("p1", "KNOWS", "p2", directed=False)
    e("p5", "KNOWS", "p5", directed=False)
    for _ in range(2):
        e("p3", "KNOWS", "p4")
    e("p4", "KNOWS", "p3")
    n("x")
    e("x", "KNOWS", "p3")
    for m in range(20):
        n(f"m{m}", "Post", "Message")
        e(f"m{m}", "HAS_CREATOR", rng.choice(persons))
        e(f"m{m}", "HAS_TAG", f"t{rng.randrange(5)}")
    for m in range(20, 60):
        n(f"m{m}", "Comment", "Message")
        e(f"m{m}", "HAS_CREATOR", rng.choice(persons))
        e(f"m{m}", "REPLY_OF", f"m{rng.randrange(m)}")
        for t in rng.sample(range(5), rng.randrange(1, 3)):
            e(f"m{m}", "HAS_TAG", f"t{t}")
    for _ in range(60):
        e(rng.choice(persons), "LIKES", f"m{rng.randrange(60)}")
    return {"nodes": nodes, "edges": edges}


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("joins") / "g.gdb")
    torvel.import_json_str(path, json.dumps(social_graph()))
    return path


def pending(conn):
    """Changes not saved: new KNOWS edges (closing triangles), one removed, a new person."""
    conn.execute("MATCH (a:Person {age: 20}), (b:Person {age: 21}) INSERT (a)-[:KNOWS]->(b), (b)-[:KNOWS]->(a)")
    conn.execute("MATCH (a:Person {age: 22}), (b:Person {age: 20}) INSERT (a)-[:KNOWS]->(b)")
    conn.execute("MATCH (a:Person {age: 23}) INSERT (:Person {age: 99})-[:KNOWS]->(a)")
    conn.execute("MATCH (a:Person {age: 30})-[e:KNOWS]->() DELETE e")


def canon(v):
    if isinstance(v, dict):
        return tuple(sorted((k, canon(x)) for k, x in v.items()))
    if isinstance(v, list):
        return tuple(canon(x) for x in v)
    return v


def run_all_ways(db, monkeypatch, query, changed, ordered=False):
    """The result of `query` on the default roads and with each switch: sorted bags, or the rows
    in the order they came when `ordered`."""
    out = []
    for switch in [None] + SWITCHES:
        for s in SWITCHES:
            monkeypatch.delenv(s, raising=False)
        if switch:
            monkeypatch.setenv(switch, "1")
        conn = torvel.open(db)
        if changed:
            pending(conn)
        rows = [canon(r) for r in conn.execute(query)]
        out.append((switch, rows if ordered else sorted(rows, key=repr)))
    for s in SWITCHES:
        monkeypatch.delenv(s, raising=False)
    return out


# Shapes, each in several forms that must count the same; the first form's count is given.
SHAPES = [
    # The directed triangle.
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person), (c)-[:KNOWS]->(a) RETURN count(*) AS n",
        "MATCH (c)-[:KNOWS]->(a:Person), (a)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c:Person) MATCH (c)-[:KNOWS]->(a) "
        "RETURN count(*) AS n",
        # Parts read backwards.
        "MATCH (b:Person)<-[:KNOWS]-(a:Person), (c:Person)<-[:KNOWS]-(b), (c)-[:KNOWS]->(a) RETURN count(*) AS n",
    ],
    # One and two hops, and a chain of comma parts.
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n",
        "MATCH (a:Person), (a)-[:KNOWS]->(b:Person) RETURN count(*) AS n",
        "MATCH (b:Person) MATCH (a:Person)-[:KNOWS]->(b) RETURN count(*) AS n",
    ],
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
        "MATCH (b)-[:KNOWS]->(c:Person), (a:Person)-[:KNOWS]->(b:Person) RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person) MATCH (b)-[:KNOWS]->(c:Person) RETURN count(*) AS n",
    ],
    [
        "MATCH (:Country)<-[:IS_PART_OF]-(:City)<-[:IS_LOCATED_IN]-(:Person)-[:HAS_INTEREST]->(:Tag) "
        "RETURN count(*) AS n",
        "MATCH (co:Country)<-[:IS_PART_OF]-(ci:City), (ci)<-[:IS_LOCATED_IN]-(p:Person), (p)-[:HAS_INTEREST]->(t:Tag) "
        "RETURN count(*) AS n",
        "MATCH (p)-[:HAS_INTEREST]->(t:Tag) MATCH (co:Country)<-[:IS_PART_OF]-(ci:City) "
        "MATCH (ci)<-[:IS_LOCATED_IN]-(p:Person) RETURN count(*) AS n",
    ],
    # One edge variable in two parts, read both ways: the same edge.
    [
        "MATCH (a:Person)-[e:KNOWS]->(b) RETURN count(*) AS n",
        "MATCH (a:Person)-[e:KNOWS]->(b), (b)<-[e]-(a) RETURN count(*) AS n",
        "MATCH (a:Person)-[e:KNOWS]->(b) MATCH (a)-[e]->(b:Person|!Person) RETURN count(*) AS n",
    ],
    # Conditions inside elements, and junction nodes described twice (alike, or one of them
    # saying more than its variable).
    [
        "MATCH (a:Person WHERE a.age > 25)-[:KNOWS]->(b:Person)-[:HAS_INTEREST]->(t WHERE t <> a) "
        "RETURN count(*) AS n",
        "MATCH (a:Person WHERE a.age > 25)-[:KNOWS]->(b:Person), (b:Person)-[:HAS_INTEREST]->(t WHERE t <> a) "
        "RETURN count(*) AS n",
        "MATCH (b WHERE b.age > 0)-[:HAS_INTEREST]->(t), (a:Person)-[:KNOWS]->(b:Person) WHERE a.age > 25 AND t <> a "
        "RETURN count(*) AS n",
    ],
    # Three persons of one country who know each other, with and without the lone country.
    [
        "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country) "
        "MATCH (p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country) "
        "MATCH (p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country) "
        "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*) AS n",
        "MATCH (country:Country) "
        "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country) "
        "MATCH (p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country) "
        "MATCH (p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country) "
        "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*) AS n",
        "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country), "
        "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), "
        "(p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country), "
        "(p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1), (country:Country) RETURN count(*) AS n",
    ],
    # A KNOWS pair closed by a reply and its post's creator.
    [
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p1)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(m:Post)"
        "-[:HAS_CREATOR]->(p2) RETURN count(*) AS n",
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person)<-[:HAS_CREATOR]-(m:Post)<-[:REPLY_OF]-(c:Comment)"
        "-[:HAS_CREATOR]->(p1) RETURN count(*) AS n",
    ],
    # Parts whose outer end is anonymous (labels and property maps on it), read both ways, as
    # commas and as several MATCH statements, with a lone node and a WHERE.
    [
        "MATCH (:Tag)<-[:HAS_TAG]-(m)-[:HAS_CREATOR]->(c) RETURN count(*) AS n",
        "MATCH (:Tag)<-[:HAS_TAG]-(m), (m)-[:HAS_CREATOR]->(c) RETURN count(*) AS n",
        "MATCH (m)-[:HAS_CREATOR]->(c), (:Tag)<-[:HAS_TAG]-(m) RETURN count(*) AS n",
        "MATCH (:Tag)<-[:HAS_TAG]-(m) MATCH (m)-[:HAS_CREATOR]->(c) RETURN count(*) AS n",
        "MATCH (c)<-[:HAS_CREATOR]-(m) MATCH (m)-[:HAS_TAG]->(:Tag) RETURN count(*) AS n",
    ],
    [
        "MATCH (:Person {age: 20})-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person) RETURN count(*) AS n",
        "MATCH (:Person {age: 20})-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(:Person) RETURN count(*) AS n",
        "MATCH (b:Person)-[:KNOWS]->(:Person), (:Person {age: 20})-[:KNOWS]->(b) RETURN count(*) AS n",
        "MATCH (b)-[:KNOWS]->(:Person) MATCH (:Person {age: 20})-[:KNOWS]->(b:Person) RETURN count(*) AS n",
    ],
    [
        "MATCH (:Country)<-[:IS_PART_OF]-(ci:City)<-[:IS_LOCATED_IN]-(p:Person)-[:HAS_INTEREST]->(:Tag) "
        "WHERE p.age > 20 RETURN count(*) AS n",
        "MATCH (ci:City)-[:IS_PART_OF]->(:Country), (p:Person)-[:HAS_INTEREST]->(:Tag), (ci)<-[:IS_LOCATED_IN]-(p) "
        "WHERE p.age > 20 RETURN count(*) AS n",
        "MATCH (p:Person)-[:HAS_INTEREST]->(:Tag), (ci:City) MATCH (ci)<-[:IS_LOCATED_IN]-(p) "
        "MATCH (:Country)<-[:IS_PART_OF]-(ci) WHERE p.age > 20 RETURN count(*) AS n",
        "MATCH (:Country)<-[:IS_PART_OF]-(ci:City), (ci)<-[:IS_LOCATED_IN]-(p:Person WHERE p.age > 20), "
        "(p)-[:HAS_INTEREST]->(:Tag) RETURN count(*) AS n",
    ],
    # Two anonymous ends alike are two nodes, not one junction: a product, not a chain.
    [
        "MATCH (m:Comment)-[:HAS_TAG]->(:Tag), (:Tag)<-[:HAS_TAG]-(q:Post) RETURN count(*) AS n",
        "MATCH (m:Comment)-[:HAS_TAG]->(:Tag) MATCH (q:Post)-[:HAS_TAG]->(:Tag) RETURN count(*) AS n",
        "MATCH (m:Comment)-[:HAS_TAG]->(), (:Tag)<-[:HAS_TAG]-(q:Post) RETURN count(*) AS n",
    ],
    # A residual WHERE over bound variables, in the path and in the comma form.
    [
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) WHERE p1 <> p3 "
        "RETURN count(*) AS n",
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p2)-[:KNOWS]-(p3:Person), (p3)-[:HAS_INTEREST]->(t:Tag) "
        "WHERE p1 <> p3 RETURN count(*) AS n",
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) WHERE p3 <> p1 "
        "RETURN count(*) AS n",
    ],
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.age < c.age AND b.age > 25 "
        "RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) WHERE a.age < c.age AND b.age > 25 "
        "RETURN count(*) AS n",
    ],
    [
        "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c:Person) WHERE a <> c RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]-(b), (b)-[:KNOWS]-(c:Person) WHERE c <> a RETURN count(*) AS n",
    ],
    [
        "MATCH (a)-[:KNOWS]->(b:Person)<-[:HAS_CREATOR]-(m:Message)-[:HAS_TAG]->(t:Tag)<-[:HAS_INTEREST]-(c) "
        "WHERE a <> c RETURN count(*) AS n",
        "MATCH (a)-[:KNOWS]->(b:Person)<-[:HAS_CREATOR]-(m:Message)-[:HAS_TAG]->(t:Tag)<-[:HAS_INTEREST]-(c) "
        "WHERE NOT (a = c) RETURN count(*) AS n",
    ],
    # NOT EXISTS over bound variables, and a subquery reading a variable of its own.
    [
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t:Tag) "
        "WHERE p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } AND NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) } "
        "RETURN count(*) AS n",
        "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p2)-[:KNOWS]-(p3:Person), (p3)-[:HAS_INTEREST]->(t:Tag) "
        "WHERE NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) } AND p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } "
        "RETURN count(*) AS n",
    ],
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
        "WHERE EXISTS { MATCH (c)-[:HAS_INTEREST]->(t:Tag) WHERE t <> a } RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person) "
        "WHERE EXISTS { MATCH (c)-[:HAS_INTEREST]->(t:Tag) WHERE t <> a } RETURN count(*) AS n",
    ],
    # A condition reading an edge variable keeps the rows.
    [
        "MATCH (a:Person)-[e:KNOWS]->(b:Person)-[f:KNOWS]->(c:Person) WHERE e <> f RETURN count(*) AS n",
        "MATCH (a:Person)-[e:KNOWS]->(b:Person), (b)-[f:KNOWS]->(c:Person) WHERE e <> f RETURN count(*) AS n",
    ],
    [
        "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) WHERE a.age < b.age "
        "RETURN count(*) AS n",
        "MATCH (a:Person)-[:KNOWS]->(b:Person), (b)-[:KNOWS]->(c:Person), (c)-[:KNOWS]->(a) WHERE b.age > a.age "
        "RETURN count(*) AS n",
    ],
]


# Counts of chains that come back to a node one or two edges later, or whose WHERE reads one or
# two of their node variables (NOT EXISTS of an edge between them among its parts): counted per
# node or pair of nodes, they must give the number of rows the same match lists.
COUNTED_CHAINS = [
    "MATCH (a)-[:KNOWS]->(a)",
    "MATCH (a:Person)-[:KNOWS]-(a)",
    "MATCH (a)~[:KNOWS]~(a)",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(a)",
    "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(a)",
    "MATCH (a)~[:KNOWS]~(b)-[:KNOWS]-(a)",
    "MATCH (a)~[:KNOWS]~(b)~[:KNOWS]~(a)",
    "MATCH (a:Person)-[e:KNOWS]-(b)-[f:KNOWS]-(a)-[:IS_LOCATED_IN]->(c)",
    "MATCH (a)-[:KNOWS]-(b:Person {age: 21})-[:KNOWS]-(a)",
    "MATCH (a:Person)-[:KNOWS]-(m)-[:LIKES]-(a)",
    "MATCH (a:Person)-[e:KNOWS]->(b)<-[f:KNOWS]-(a)",
    "MATCH (x)-[:KNOWS]->(a:Person)-[:KNOWS]-(b WHERE b.age > 20)-[:KNOWS]->(a)-[:HAS_INTEREST]->(t:Tag)",
    "MATCH (c:City)<-[:IS_LOCATED_IN]-(a)-[:KNOWS]-(a)-[:HAS_INTEREST]->(t)",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c:Person)-[:KNOWS]-(a)",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c:Person) WHERE a <> c",
    "MATCH (a)-[:KNOWS]-(b)~[:KNOWS]~(c) WHERE a <> c",
    "MATCH (x)-[:IS_LOCATED_IN]->(c:City)<-[:IS_LOCATED_IN]-(y:Person)-[:HAS_INTEREST]->(t) WHERE x <> y",
    "MATCH (c:City)<-[:IS_LOCATED_IN]-(a)-[:KNOWS]->(b:Person {age: 21})<-[:KNOWS]-(d) WHERE d <> a",
    "MATCH (t)<-[:HAS_INTEREST]-(a)-[e:KNOWS]-(b:Person)-[f:KNOWS]-(c)-[:IS_LOCATED_IN]->(ci) WHERE c <> a",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:HAS_INTEREST]->(t) WHERE a.age < c.age",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:HAS_INTEREST]->(t) WHERE b.age > 25",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]->(c)-[:IS_LOCATED_IN]->(ci) WHERE mod(b.age, 3) = 1",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c)-[:HAS_INTEREST]->(t) WHERE a = c",
    "MATCH (p1:Person)-[:KNOWS]-(p2)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t) "
    "WHERE NOT (p1 = p3) AND NOT EXISTS { MATCH (p1)-[:KNOWS]-(p3) }",
    "MATCH (p1:Person)-[:KNOWS]-(p2)-[:KNOWS]-(p3:Person)-[:HAS_INTEREST]->(t) "
    "WHERE EXISTS { MATCH (p3)<-[:KNOWS]-(p1) } AND p1.age < 30",
    "MATCH (p1:Person)-[:KNOWS]->(p2)-[:KNOWS]->(p3) WHERE NOT EXISTS { MATCH (p3:Person)-[:KNOWS]->(p1:Person) }",
    "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3) WHERE EXISTS { MATCH (p1)~[:KNOWS]~(p3) }",
    "MATCH (p1)-[:HAS_INTEREST]->(t)<-[:HAS_INTEREST]-(p3) WHERE p1 <> p3 AND NOT EXISTS { MATCH (p1)-[:LIKES]->(p3) } "
    "AND EXISTS { MATCH (p3)-[:KNOWS]-(p1 WHERE p1.age > 20) }",
    "MATCH (p1:Person)-[:KNOWS]-(p2)-[:KNOWS]-(p3) WHERE NOT EXISTS { MATCH (p1)-[:KNOWS]->(z) }",
    "MATCH (p1:Person)-[:KNOWS]->(p2)-[:KNOWS]->(p3:Person) WHERE NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3)-[:KNOWS]->(p1) }",
    "MATCH (a:Person)-[e:KNOWS]->(b)-[f:KNOWS]->(c) WHERE e <> f AND a <> c",
    # No chain: the triejoin tests the pair where it binds the second of them.
    "MATCH (p1:Person)-[:KNOWS]-(p2)-[:KNOWS]-(p3:Person), (p2)-[:IS_LOCATED_IN]->(c:City) "
    "WHERE NOT EXISTS { MATCH (p1)-[:KNOWS]->(p3) } AND p3 <> p1 AND NOT EXISTS { MATCH (p3)-[:KNOWS]->(p1) }",
    "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(a) WHERE NOT EXISTS { MATCH (a)<-[:KNOWS]-(b) }",
    "MATCH (a:Person)-[:KNOWS]-(b)-[:KNOWS]-(c)-[:KNOWS]-(a) WHERE EXISTS { MATCH (c)-[:KNOWS]->(a:Person) } "
    "AND a.age < c.age",
    "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3), (p2)-[:HAS_INTEREST]->(t) WHERE EXISTS { MATCH (p1)~[:KNOWS]~(p3) }",
]


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("query", COUNTED_CHAINS)
def test_counted_chains_give_the_listed_number_of_rows(db, monkeypatch, query, changed):
    conn = torvel.open(db)
    if changed:
        pending(conn)
    rows = len(conn.execute(query + " RETURN 1 AS one"))
    counts = {switch: rows[0][0][1] for switch, rows in run_all_ways(db, monkeypatch, query + " RETURN count(*) AS n",
                                                                     changed)}
    assert set(counts.values()) == {rows}, counts


def listed(query):
    """The same match listing its rows instead of counting them."""
    return query.replace("RETURN count(*) AS n", "RETURN 1 AS one")


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("forms", SHAPES, ids=[f"shape{i}" for i in range(len(SHAPES))])
def test_forms_count_alike_on_every_road(db, monkeypatch, forms, changed):
    counts = set()
    for query in forms:
        for switch, rows in run_all_ways(db, monkeypatch, query, changed):
            counts.add((rows[0][0][1]))
        conn = torvel.open(db)
        if changed:
            pending(conn)
        counts.add(len(conn.execute(listed(query))))
    assert len(counts) == 1, (forms, counts)
    assert counts.pop() > 0


# Rows listed (not counted) by a join with a lone node part: the triejoin's rows are the rows
# of the road that joins the parts one after the other.
LISTED = [
    "MATCH (country:Country), (p:Person)-[:IS_LOCATED_IN]->(c:City)-[:IS_PART_OF]->(country) "
    "RETURN country, p.age AS age, c",
    "MATCH (p:Person)-[:KNOWS]->(q:Person), (q:Person) RETURN p.age AS a, q.age AS b",
    "MATCH (c:City) MATCH (p:Person)-[e:IS_LOCATED_IN]->(c) MATCH (p)-[:KNOWS]-(q) "
    "RETURN c, e, q.age AS age",
    "MATCH path = (co:Country), (ci:City)-[:IS_PART_OF]->(co) RETURN path, ci",
    "MATCH (co:Country), (ci:City)-[:IS_PART_OF]->(co)",
    # A lone node no triple binds: the product of the parts.
    "MATCH (t:Tag), (co:Country)<-[:IS_PART_OF]-(ci:City) RETURN t, ci",
]


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("query", LISTED)
def test_lone_node_parts_list_the_same_rows(db, monkeypatch, query, changed):
    results = run_all_ways(db, monkeypatch, query, changed)
    first = results[0][1]
    assert first
    for switch, rows in results[1:]:
        assert rows == first, switch


def test_lone_node_part_folds_into_one_run(db, monkeypatch, capfd):
    # One triejoin run answers the whole pattern: the lone node is a label test in it.
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "1")
    conn = torvel.open(db)
    capfd.readouterr()
    conn.execute("MATCH (country:Country) MATCH (p:Person)-[:IS_LOCATED_IN]->(c:City)-[:IS_PART_OF]->(country) "
                 "MATCH (p)-[:KNOWS]->(q:Person) RETURN q.age AS age")
    runs = [line for line in capfd.readouterr().err.splitlines() if line.startswith("ltj:")]
    assert len(runs) == 1, runs


# OPTIONAL MATCH after a plain part: counted by multiplying the optional parts' counts per row,
# listed through one evaluation per distinct pinned binding. The listed rows keep their order.
OPTIONAL = [
    "MATCH (:Tag)<-[:HAS_TAG]-(m:Message)-[:HAS_CREATOR]->(creator:Person) "
    "OPTIONAL MATCH (m)<-[:LIKES]-(liker:Person) OPTIONAL MATCH (m)<-[:REPLY_OF]-(c:Comment)",
    "MATCH (t:Tag)<-[:HAS_TAG]-(m:Message) "
    "OPTIONAL MATCH (m)<-[:LIKES]-(liker:Person) WHERE liker.age > 25",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) OPTIONAL MATCH (q)-[:HAS_INTEREST]->(t)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]->(q:Person) OPTIONAL MATCH (p)-[:HAS_INTEREST]->(t) "
    "WHERE t <> q",
    "MATCH (p:Person), (p)-[:IS_LOCATED_IN]->(c:City) OPTIONAL MATCH (c)<-[:IS_LOCATED_IN]-(o:Person) "
    "OPTIONAL MATCH (p)<-[:HAS_CREATOR]-(m:Message)",
    "OPTIONAL MATCH (p:Person) OPTIONAL MATCH (p)<-[:LIKES]-(m)",
    "MATCH (p:Person) OPTIONAL MATCH (p)-[:KNOWS]-(q:Person)",
    # More distinct pinned bindings than pinned runs are made for: one run of the whole part.
    "MATCH (p:Person), (q:Person) OPTIONAL MATCH (p)-[k:KNOWS]->(q)",
    "MATCH (p:Person), (m:Message) OPTIONAL MATCH (p)-[:LIKES]->(m)<-[:REPLY_OF]-(c) "
    "OPTIONAL MATCH (m)-[:HAS_TAG]->(t:Tag) WHERE t <> m",
    # Chains pinned by one node of a chain: counted per node.
    "MATCH (t:Tag)<-[:HAS_TAG]-(m:Message)-[:HAS_CREATOR]->(p:Person) "
    "OPTIONAL MATCH (m:Post)<-[:REPLY_OF]-(c:Comment)<-[:LIKES]-(q) OPTIONAL MATCH (x)-[:LIKES]->(m)",
    "MATCH (c:City)<-[:IS_LOCATED_IN]-(p:Person) MATCH (p)-[:KNOWS]->(q) "
    "OPTIONAL MATCH (p)<-[:KNOWS]-(f), (f)-[:IS_LOCATED_IN]->(t) OPTIONAL MATCH (p)~[:KNOWS]~(u)",
    "MATCH (a:Person)-[:KNOWS]->(p:Person)-[:IS_LOCATED_IN]->(c) "
    "OPTIONAL MATCH (x)-[:KNOWS]->(p)-[:HAS_INTEREST]->(y:Tag)",
    "MATCH (p:Person)-[:IS_LOCATED_IN]->(c) OPTIONAL MATCH (p)-[:KNOWS]->(p2) OPTIONAL MATCH (p)<-[:HAS_CREATOR]-(m)",
    # Parts that meet only at the shared node, one of them a lone node pattern.
    "MATCH (:Tag)<-[:HAS_TAG]-(m:Message), (m)-[:HAS_CREATOR]->(:Person), (m:Comment) "
    "OPTIONAL MATCH (m)<-[:LIKES]-(x), (m)-[:REPLY_OF]->(:Post) OPTIONAL MATCH (m)-[:HAS_TAG]->(t)",
    "MATCH (c)<-[:IS_LOCATED_IN]-(p:Person) MATCH (p)-[:HAS_INTEREST]->(t) MATCH (p)<-[:KNOWS]-(q) "
    "OPTIONAL MATCH (p)-[:KNOWS]->(r), (p)-[:IS_LOCATED_IN]->(:City)",
]


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("query", OPTIONAL)
def test_optional_parts_count_and_list_alike(db, monkeypatch, query, changed):
    counted = run_all_ways(db, monkeypatch, query + " RETURN count(*) AS n", changed)
    counts = {switch: rows[0][0][1] for switch, rows in counted}
    listed_rows = [rows for _, rows in run_all_ways(db, monkeypatch, query, changed, ordered=True)]
    assert len(set(counts.values())) == 1, counts
    assert counts[None] == len(listed_rows[0]) > 0
    # The memo keeps the rows and their order; other roads keep the bag of rows.
    for switch, rows in zip(SWITCHES, listed_rows[1:]):
        if switch == "TORVEL_DISABLE_OPTIONAL_MEMO":
            assert rows == listed_rows[0]
        else:
            assert sorted(rows, key=repr) == sorted(listed_rows[0], key=repr), switch


def test_any_direction_index_build_is_traced_once(db, monkeypatch, capfd):
    monkeypatch.setenv("TORVEL_TRACE_OPEN", "1")
    conn = torvel.open(db)
    query = "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person)-[:KNOWS]-(a) RETURN count(*) AS n"
    capfd.readouterr()
    first = conn.execute(query)
    built = [line for line in capfd.readouterr().err.splitlines() if "any-direction index" in line]
    assert len(built) == 1 and built[0].startswith("  LTJ any-direction index built: ")
    assert built[0].endswith(" tuples)")
    assert conn.execute(query) == first
    assert "any-direction" not in capfd.readouterr().err


# A count of a comma join or of several MATCH statements whose parts chain at named nodes (outer
# ends anonymous or not) takes the road of the one path: the same triejoin runs, or none.
SAME_ROAD = [
    ("MATCH (:Tag)<-[:HAS_TAG]-(m)-[:HAS_CREATOR]->(c)",
     ["MATCH (:Tag)<-[:HAS_TAG]-(m), (m)-[:HAS_CREATOR]->(c)",
      "MATCH (m)-[:HAS_CREATOR]->(c) MATCH (:Tag)<-[:HAS_TAG]-(m)"]),
    ("MATCH (:Person {age: 20})-[:KNOWS]->(b:Person)-[:KNOWS]->(:Person)",
     ["MATCH (b:Person)-[:KNOWS]->(:Person), (:Person {age: 20})-[:KNOWS]->(b)"]),
    ("MATCH (:Country)<-[:IS_PART_OF]-(ci:City)<-[:IS_LOCATED_IN]-(p:Person)-[:HAS_INTEREST]->(:Tag)",
     ["MATCH (ci:City)-[:IS_PART_OF]->(:Country), (p:Person)-[:HAS_INTEREST]->(:Tag), (ci)<-[:IS_LOCATED_IN]-(p)",
      "MATCH (p:Person)-[:HAS_INTEREST]->(:Tag), (ci:City) MATCH (ci)<-[:IS_LOCATED_IN]-(p) "
      "MATCH (:Country)<-[:IS_PART_OF]-(ci)"]),
]


@pytest.mark.parametrize("path,forms", SAME_ROAD, ids=[f"road{i}" for i in range(len(SAME_ROAD))])
def test_chained_forms_count_on_the_path_road(db, monkeypatch, capfd, path, forms):
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "1")
    conn = torvel.open(db)

    def runs(query):
        capfd.readouterr()
        n = conn.execute(query + " RETURN count(*) AS n")
        return n, [line for line in capfd.readouterr().err.splitlines() if line.startswith("ltj:")]

    expected = runs(path)
    for form in forms:
        assert runs(form) == expected, form
