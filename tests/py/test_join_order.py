"""The triejoin's variable order weighs each candidate by what finishing the join is estimated to
cost once it is bound. The order changes the work, never the answer: every shape in every
written form counts and lists alike with the weighing on and off (TORVEL_DISABLE_VEO_COST),
and with the static order, on the saved graph and with pending changes."""
import json
import random
import re

import pytest
import torvel

from test_join_forms import LISTED, SHAPES, canon, listed, pending, social_graph

ORDERS = [{}, {"TORVEL_DISABLE_VEO_COST": "1"}, {"TORVEL_VEO": "simple"}]
ORDER_VARS = ["TORVEL_DISABLE_VEO_COST", "TORVEL_VEO"]


@pytest.fixture(scope="module")
def db(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("order") / "g.gdb")
    torvel.import_json_str(path, json.dumps(social_graph()))
    return path


def run_each_order(db, monkeypatch, query, changed, ordered=False):
    out = []
    for env in ORDERS:
        for name in ORDER_VARS:
            monkeypatch.delenv(name, raising=False)
        for name, value in env.items():
            monkeypatch.setenv(name, value)
        conn = torvel.open(db)
        if changed:
            pending(conn)
        rows = [canon(r) for r in conn.execute(query)]
        out.append((env, rows if ordered else sorted(rows, key=repr)))
    for name in ORDER_VARS:
        monkeypatch.delenv(name, raising=False)
    return out


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("forms", SHAPES, ids=[f"shape{i}" for i in range(len(SHAPES))])
def test_every_form_counts_and_lists_alike_in_every_order(db, monkeypatch, forms, changed):
    counts = set()
    for query in forms:
        for env, rows in run_each_order(db, monkeypatch, query, changed):
            counts.add(rows[0][0][1])
        lists = run_each_order(db, monkeypatch, listed(query), changed)
        for env, rows in lists[1:]:
            assert rows == lists[0][1], (query, env)
        counts.add(len(lists[0][1]))
    assert len(counts) == 1, (forms, counts)


# Rows with everything bound in them, where an order could lose or repeat one; the ordered
# ones must come in the same order whatever the join's order.
ROWS = LISTED + [
    "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country), "
    "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), (p1)-[k:KNOWS]-(p2) "
    "RETURN p1.age AS a, p2.age AS b, k, c1, c2, country",
    "MATCH (p1:Person)-[:KNOWS]-(p2:Person), (p1)<-[:HAS_CREATOR]-(c:Comment)-[:REPLY_OF]->(m:Post)"
    "-[:HAS_CREATOR]->(p2) RETURN p1, p2, c, m",
    "MATCH (a:Person)-[:KNOWS]->(a), (a)-[:KNOWS]->(b:Person)-[:HAS_INTEREST]->(t) RETURN a, b, t",
]
ORDERED = [
    "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country), "
    "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), (p1)-[:KNOWS]-(p2) "
    "RETURN p1.age AS a, p2.age AS b ORDER BY a, b DESC",
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) "
    "RETURN a.age AS x, b.age AS y, c.age AS z ORDER BY z, y, x",
]


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("query", ROWS + ORDERED)
def test_rows_alike_in_every_order(db, monkeypatch, query, changed):
    results = run_each_order(db, monkeypatch, query, changed, ordered=query in ORDERED)
    first = results[0][1]
    assert first
    for env, rows in results[1:]:
        assert rows == first, env


def country_graph(seed=3, countries=2, cities=12, persons=120, knows=500, parallel=0):
    """Persons in cities of a few countries, knowing each other at random: many cities per
    country, so binding cities before persons multiplies the work. With `parallel`, as many
    KNOWS and IS_LOCATED_IN edges are repeated and as many persons know themselves."""
    rng = random.Random(seed)
    nodes, edges = [], []

    def n(vid, label, **props):
        nodes.append({"id": vid, "labels": [label], "props": props})

    def e(src, label, dst):
        edges.append({"id": f"e{len(edges)}", "labels": [label], "endpoints": [src, dst], "directionality": "->"})

    for c in range(countries):
        n(f"co{c}", "Country")
    for c in range(cities):
        n(f"ci{c}", "City")
        e(f"ci{c}", "IS_PART_OF", f"co{c % countries}")
    for p in range(persons):
        n(f"p{p}", "Person", age=p)
        e(f"p{p}", "IS_LOCATED_IN", f"ci{rng.randrange(cities)}")
    for _ in range(knows):
        a, b = rng.sample(range(persons), 2)
        e(f"p{a}", "KNOWS", f"p{b}")
    for _ in range(parallel):
        again = rng.choice([x for x in edges if x["labels"][0] in ("KNOWS", "IS_LOCATED_IN")])
        e(again["endpoints"][0], again["labels"][0], again["endpoints"][1])
        p = f"p{rng.randrange(persons)}"
        e(p, "KNOWS", p)
    return {"nodes": nodes, "edges": edges}


COUNTRY3 = [
    "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country:Country), "
    "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country), "
    "(p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country), "
    "(p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*) AS n",
    "MATCH (country:Country) "
    "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(country) "
    "MATCH (p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(country) "
    "MATCH (p3:Person)-[:IS_LOCATED_IN]->(c3:City)-[:IS_PART_OF]->(country) "
    "MATCH (p1)-[:KNOWS]-(p2)-[:KNOWS]-(p3)-[:KNOWS]-(p1) RETURN count(*) AS n",
]


@pytest.mark.parametrize("query", COUNTRY3)
def test_persons_are_joined_before_the_cities_of_their_country(tmp_path, monkeypatch, capfd, query):
    # Binding a country's cities first multiplies every person below them by the cities of the
    # other two; weighing what is left below each candidate binds persons first.
    path = str(tmp_path / "c.gdb")
    torvel.import_json_str(path, json.dumps(country_graph()))
    monkeypatch.setenv("TORVEL_DEBUG_VEO", "1")
    visits, counts = {}, {}
    for weighed in (True, False):
        if weighed:
            monkeypatch.delenv("TORVEL_DISABLE_VEO_COST", raising=False)
        else:
            monkeypatch.setenv("TORVEL_DISABLE_VEO_COST", "1")
        conn = torvel.open(path)
        capfd.readouterr()
        counts[weighed] = conn.execute(query)[0]["n"]
        runs = re.findall(r"ltj: veo=adaptive vars=7 visits=(\d+) ", capfd.readouterr().err)
        assert len(runs) == 1, runs
        visits[weighed] = int(runs[0])
    assert counts[True] == counts[False] > 0
    assert 2 * visits[True] < visits[False], visits


# Counts whose last levels are summed without binding them, with triples those levels leave
# alone: parallel edges and self-loops in the saved graph (their edge counts multiply), and
# pending changes.
SUMMED = COUNTRY3[:1] + [
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(a) RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person)-[:KNOWS]->(a) "
    "RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(a)-[:KNOWS]->(b:Person)-[:IS_LOCATED_IN]->(c) RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]->(a), (a)-[:IS_LOCATED_IN]->(c:City)<-[:IS_LOCATED_IN]-(b) RETURN count(*) AS n",
    "MATCH (p1:Person)-[:IS_LOCATED_IN]->(c1:City)-[:IS_PART_OF]->(co:Country), "
    "(p2:Person)-[:IS_LOCATED_IN]->(c2:City)-[:IS_PART_OF]->(co), (p1)-[:KNOWS]->(p2) RETURN count(*) AS n",
    "MATCH (a:Person)-[:KNOWS]-(b:Person)-[:KNOWS]-(c:Person), (a)-[:IS_LOCATED_IN]->(ci), (c)-[:IS_LOCATED_IN]->(ci) "
    "RETURN count(*) AS n",
]


def more_changes(conn):
    """Pending triangles closed, parallel edges made, self-loops and other edges removed."""
    conn.execute("MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) WHERE a.age < 15 INSERT (c)-[:KNOWS]->(a)")
    conn.execute("MATCH (a:Person)-[e:KNOWS]->(a) WHERE a.age < 60 DELETE e")
    conn.execute("MATCH (a:Person)-[e:KNOWS]->(b) WHERE a.age > 100 DELETE e")


@pytest.mark.parametrize("changed", [False, True], ids=["saved", "pending"])
@pytest.mark.parametrize("query", SUMMED)
def test_summed_last_levels_count_every_edge(tmp_path, monkeypatch, query, changed):
    path = str(tmp_path / "p.gdb")
    torvel.import_json_str(path, json.dumps(country_graph(parallel=60)))
    counts = {}
    for switch in [None, "TORVEL_DISABLE_LTJ"]:
        monkeypatch.delenv("TORVEL_DISABLE_LTJ", raising=False)
        if switch:
            monkeypatch.setenv(switch, "1")
        conn = torvel.open(path)
        if changed:
            more_changes(conn)
        counts[switch] = conn.execute(query)[0]["n"]
        counts[(switch, "listed")] = len(conn.execute(listed(query)))
    monkeypatch.delenv("TORVEL_DISABLE_LTJ", raising=False)
    assert len(set(counts.values())) == 1, counts
    assert counts[None] > 0
