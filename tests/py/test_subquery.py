"""EXISTS, NOT EXISTS and VALUE subqueries: correlation, memo keys, and the body's projection."""
import json

import pytest
import torvel


def node(name, *labels, **props):
    return {"id": name, "labels": list(labels), "props": {"name": name, **props}}


def edge(src, dst, label):
    return {"id": f"{src}{dst}", "labels": [label], "endpoints": [src, dst], "directionality": "->",
            "props": {}}


# Ages: a 30, b 70, c 65, d 20. KNOWS: a->b, a->d, b->c, b->a, d->a. The robot r points at a.
PEOPLE = {
    "nodes": [node("a", "Person", age=30), node("b", "Person", age=70), node("c", "Person", age=65),
              node("d", "Person", age=20), node("r", "Robot")],
    "edges": [edge("a", "b", "KNOWS"), edge("a", "d", "KNOWS"), edge("b", "c", "KNOWS"), edge("b", "a", "KNOWS"),
              edge("d", "a", "KNOWS"), edge("r", "a", "SEES")],
}

# Bodies over a label the graph lacks are statically empty; the checker says so.
pytestmark = pytest.mark.filterwarnings("ignore:node pattern .*Alien", "ignore:Variable x is bound to empty type")

PIN_SWITCHES = ("TORVEL_DISABLE_EXISTS_PIN", "TORVEL_DISABLE_VALUE_SUBQUERY_PIN")


# Every answer must be the same whether the pinned road may be taken or the switches force the
# batch road.
@pytest.fixture(params=["pins allowed", "pins disabled"])
def people(request, tmp_path, monkeypatch):
    for name in PIN_SWITCHES:
        if request.param == "pins disabled":
            monkeypatch.setenv(name, "")
        else:
            monkeypatch.delenv(name, raising=False)
    path = str(tmp_path / "people.gdb")
    torvel.import_json_str(path, json.dumps(PEOPLE))
    return torvel.open(path)


def bag(conn, query):
    return sorted(tuple(row.values()) for row in conn.execute(query))


@pytest.mark.parametrize("where,expected", [
    # shared variable: a hash semi-join over the body's rows
    ("EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.age > 60 }", ["a", "b"]),
    ("NOT EXISTS { MATCH (p)-[:KNOWS]->(f) WHERE f.age > 60 }", ["c", "d"]),
    # the body's label applies to the shared variable: no Person is a Robot
    ("EXISTS { MATCH (p:Robot)-->() }", []),
    ("NOT EXISTS { MATCH (p:Robot)-->() }", ["a", "b", "c", "d"]),
    # uncorrelated
    ("EXISTS { MATCH (x:Robot) }", ["a", "b", "c", "d"]),
    ("EXISTS { MATCH (x:Alien) }", []),
    ("NOT EXISTS { MATCH (x:Alien) }", ["a", "b", "c", "d"]),
    # parameter-correlated: the outer row is visible to the body's conditions
    ("EXISTS { MATCH (q:Person) WHERE q.age > p.age + 40 }", ["d"]),
    ("NOT EXISTS { MATCH (q:Person) WHERE q.age < p.age }", ["d"]),
    # a longer body
    ("EXISTS { MATCH (p)<-[:KNOWS]-(x)<-[:SEES]-(:Robot) }", ["b", "d"]),
    # nested: the inner body shares `p` with the outermost row, through the middle one
    ("EXISTS { MATCH (x:Person) WHERE x.age > 60 AND EXISTS { MATCH (p)-[:KNOWS]->(x) } }", ["a", "b"]),
    ("EXISTS { MATCH (x:Person) WHERE EXISTS { MATCH (y) WHERE y.age = p.age + 35 AND y = x } }", ["a"]),
])
def test_exists_filters(people, where, expected):
    rows = people.execute(f"MATCH (p:Person) WHERE {where} RETURN p.name AS n")
    assert sorted(r["n"] for r in rows) == expected


def test_shared_edge_variable(people):
    rows = bag(people, "MATCH (x)-[e:KNOWS]->(y) WHERE EXISTS { MATCH ()-[e]->(z) WHERE z.age > 60 } "
                       "RETURN x.name, y.name")
    assert rows == [("a", "b"), ("b", "c")]


def test_shared_and_parameter(people):
    # Rows (b, a) and (d, a) share f = a but differ in p: the body must see each p.
    rows = bag(people, "MATCH (p:Person)-[:KNOWS]->(f) "
                       "WHERE EXISTS { MATCH (f)-[:KNOWS]->(g) WHERE g.age > p.age } RETURN p.name, f.name")
    assert rows == [("a", "b"), ("d", "a")]


def test_exists_as_a_value(people):
    rows = bag(people, "MATCH (p:Person) RETURN p.name, EXISTS { MATCH (p)-[:KNOWS]->(:Person {age: 65}) }, "
                       "NOT EXISTS { MATCH (p)<-[:SEES]-() }")
    assert rows == [("a", False, False), ("b", True, True), ("c", False, True), ("d", False, True)]


def test_exists_inside_list_comprehension(people):
    # The comprehension's variable changes between evaluations of one subquery node.
    rows = people.execute("MATCH (r:Robot) RETURN [x IN [20, 25, 70, 71] WHERE EXISTS { MATCH (y:Person) "
                          "WHERE y.age = x } | x] AS ages")
    assert rows == [{"ages": [20, 70]}]


@pytest.mark.parametrize("value,expected", [
    # first value after the body's ORDER BY, whose keys read the body's own variables
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name ORDER BY f.age DESC }",
     {"a": "b", "b": "c", "c": None, "d": "a"}),
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name ORDER BY f.age }",
     {"a": "d", "b": "a", "c": None, "d": "a"}),
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name AS m ORDER BY m DESC LIMIT 5 }",
     {"a": "d", "b": "c", "c": None, "d": "a"}),
    # LIMIT 0 leaves the body without rows
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name ORDER BY f.age LIMIT 0 }",
     {"a": None, "b": None, "c": None, "d": None}),
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name LIMIT 0 }",
     {"a": None, "b": None, "c": None, "d": None}),
    # aggregates: a key without rows gets the value over no rows
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN count(*) }", {"a": 2, "b": 2, "c": 0, "d": 1}),
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN sum(f.age) }", {"a": 90, "b": 95, "c": None, "d": 30}),
    ("VALUE { MATCH (p)-[:KNOWS]->(f) RETURN max(f.age) - min(f.age) }", {"a": 50, "b": 35, "c": None, "d": 0}),
    # uncorrelated
    ("VALUE { MATCH (x:Person) RETURN max(x.age) }", {"a": 70, "b": 70, "c": 70, "d": 70}),
    ("VALUE { MATCH (x:Alien) RETURN x.name }", {"a": None, "b": None, "c": None, "d": None}),
    # parameters, read by the body's conditions and by its RETURN item
    ("VALUE { MATCH (x:Person) WHERE x.age < p.age RETURN count(*) }", {"a": 1, "b": 3, "c": 2, "d": 0}),
    ("VALUE { MATCH (x:Person) WHERE x.age > p.age RETURN min(x.age) - p.age }",
     {"a": 35, "b": None, "c": 5, "d": 10}),
    ("VALUE { MATCH (x:Person) WHERE x.age > p.age RETURN x.name ORDER BY x.age - p.age }",
     {"a": "c", "b": None, "c": "b", "d": "a"}),
])
def test_value_subqueries(people, value, expected):
    rows = people.execute(f"MATCH (p:Person) RETURN p.name AS n, {value} AS v")
    assert {r["n"]: r["v"] for r in rows} == expected


def test_value_shared_and_parameter(people):
    rows = bag(people, "MATCH (q:Person)-[:KNOWS]->(p) RETURN q.name, p.name, "
                       "VALUE { MATCH (p)-[:KNOWS]->(f) WHERE f.age > q.age RETURN count(*) }")
    assert rows == [("a", "b", 1), ("a", "d", 0), ("b", "a", 0), ("b", "c", 0), ("d", "a", 1)]


def test_value_in_filter_and_nested(people):
    rows = bag(people, "MATCH (p:Person) WHERE VALUE { MATCH (p)-[:KNOWS]->(f) RETURN count(*) } = 2 "
                       "RETURN p.name, VALUE { MATCH (p)-[:KNOWS]->(f) RETURN f.name "
                       "ORDER BY VALUE { MATCH (f)-[:KNOWS]->(g) RETURN count(*) } DESC, f.name }")
    assert rows == [("a", "b"), ("b", "a")]


@pytest.mark.parametrize("query", [
    "MATCH (p) RETURN VALUE { MATCH (p)-->(f) RETURN f ORDER BY f }",
    "MATCH (p) RETURN VALUE { MATCH (p)-->(f) RETURN count(*) ORDER BY f.age }",
    "MATCH (p) RETURN VALUE { MATCH (p)-->(f) RETURN f.age ORDER BY count(*) }",
    "MATCH (p) RETURN VALUE { MATCH (p)-->(f) RETURN f.name ORDER BY p.age, f.name.x }",
    "MATCH (p) WHERE EXISTS { MATCH (p)-[e]->(f) WHERE VALUE { MATCH (f)-[e]->(g) RETURN g } = p } RETURN p",
])
def test_odd_bodies_answer(people, query):
    # Whatever these answer, they answer or are refused: no internal error, no crash.
    try:
        people.execute(query)
    except ValueError:
        pass
