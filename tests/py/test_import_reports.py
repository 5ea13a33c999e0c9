"""What the imports tell about their sources: a byte-order mark is skipped, a quote left open is
an error, and the rows they drop and the names no query can write come as one UserWarning per
file (or JSON document)."""
import json
import os
import warnings

import pytest
import torvel

PERSON = {"vid": "STRING", "name": "STRING", "age": "INT64"}
KNOWS = {"src_id": "STRING", "dst_id": "STRING", "since": "INT64"}
PEOPLE = "vid,name,age\nada,Ada,36\nbob,Bob,41\n"
BOM = "\ufeff"


def csv_dir(directory, files, config=None):
    """A CSV import directory: `files` are (name, columns, text) in configuration order."""
    directory.mkdir()
    for name, _, text in files:
        (directory / name).write_text(text, encoding="utf-8")
    entries = [{"path": name, "columns": columns} for name, columns, _ in files]
    (directory / "spanner_import_config.json").write_text(config or json.dumps({"files": entries}),
                                                          encoding="utf-8")
    return str(directory)


def caught(call):
    """The messages of the warnings `call` gives, each checked to be a UserWarning."""
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        call()
    assert all(w.category is UserWarning for w in seen), [w.category for w in seen]
    return [str(w.message) for w in seen]


def rows(db, query):
    return torvel.open(db).execute(query)


# ---- Byte-order marks -------------------------------------------------------------------------

KNOWS_QUERY = "MATCH (a:Person)-[k:KNOWS]->(b:Person) RETURN a.name AS a, b.name AS b, k.since AS since"


@pytest.mark.parametrize("marked", ["node file", "edge file", "configuration", "all"])
def test_a_byte_order_mark_at_the_start_of_a_csv_file_is_skipped(tmp_path, marked):
    def mark(kind, text):
        return BOM + text if marked in (kind, "all") else text
    # The edge file's header starts with dst_id: read with the mark, its columns are not found
    # by name, and the first column would become the source.
    files = [("Person.csv", PERSON, mark("node file", PEOPLE)),
             ("Person_KNOWS_Person.csv", KNOWS, mark("edge file", "dst_id,src_id,since\nbob,ada,1843\n"))]
    config = mark("configuration", json.dumps({"files": [{"path": n, "columns": c} for n, c, _ in files]}))
    source = csv_dir(tmp_path / "csv", files, config)
    db = str(tmp_path / "g.gdb")
    # A clean import warns nothing.
    assert caught(lambda: torvel.import_csv(db, source)) == []
    assert rows(db, KNOWS_QUERY) == [{"a": "Ada", "b": "Bob", "since": 1843}]


GRAPH = {"nodes": [{"id": "ada", "labels": ["Person"], "props": {"name": "Ada"}},
                   {"id": "bob", "labels": ["Person"], "props": {"name": "Bob"}}],
         "edges": [{"id": "k", "labels": ["KNOWS"], "endpoints": ["ada", "bob"], "directionality": "->",
                    "props": {"since": 1843}}]}


@pytest.mark.parametrize("how", ["file", "text"])
def test_a_byte_order_mark_before_a_json_document_is_skipped(tmp_path, how):
    text = BOM + json.dumps(GRAPH)
    db = str(tmp_path / "g.gdb")
    if how == "file":
        (tmp_path / "g.json").write_text(text, encoding="utf-8")
        assert caught(lambda: torvel.import_json(db, str(tmp_path / "g.json"))) == []
    else:
        assert caught(lambda: torvel.import_json_str(db, text)) == []
    assert rows(db, KNOWS_QUERY) == [{"a": "Ada", "b": "Bob", "since": 1843}]


# ---- Quotes left open -------------------------------------------------------------------------

@pytest.mark.parametrize("text, line", [
    ('vid,name,age\nada,"Ada,36\nbob,Bob,41\ncy,Cy,50\n', 2),
    ('vid,name,age\nada,"Ada\nLovelace",36\nbob,"Bob,41\n', 4),
    ('vid,name,age\nada,"Ada ""the first""\ncountess",36\nbob,Bob,"41', 4),
    ('vid,"name,age\nada,Ada,36\n', 1),
])
def test_a_quote_left_open_is_an_error_naming_the_file_and_line(tmp_path, text, line):
    # The file with its quotes closed imports.
    closed = csv_dir(tmp_path / "closed", [("Person.csv", PERSON, text + '"\n')])
    torvel.import_csv(str(tmp_path / "closed.gdb"), closed)
    source = csv_dir(tmp_path / "csv", [("Person.csv", PERSON, text)])
    db = tmp_path / "g.gdb"
    with pytest.raises(RuntimeError) as e:
        torvel.import_csv(str(db), source)
    assert str(e.value) == f"load csv: {source}/Person.csv: a quote opened at line {line} is never closed"
    assert not db.exists()


def test_a_quote_left_open_in_any_file_writes_nothing_and_closed_ones_span_lines(tmp_path):
    text = 'vid,name,age\nada,"Ada\nLovelace, ""Countess""",36\nbob,Bob,41\n'
    source = csv_dir(tmp_path / "csv", [("Person.csv", PERSON, text),
                                        ("Person_KNOWS_Person.csv", KNOWS, 'src_id,dst_id,since\nada,"bob,1\n')])
    db = tmp_path / "g.gdb"
    with pytest.raises(RuntimeError, match="Person_KNOWS_Person.csv: a quote opened at line 2 is never closed"):
        torvel.import_csv(str(db), source)
    assert os.listdir(tmp_path) == ["csv"]
    os.remove(os.path.join(source, "Person_KNOWS_Person.csv"))
    with open(os.path.join(source, "Person_KNOWS_Person.csv"), "w") as f:
        f.write("src_id,dst_id,since\nada,bob,1\n")
    torvel.import_csv(str(db), source)
    assert rows(str(db), "MATCH (p:Person) RETURN p.name AS name ORDER BY name") == [
        {"name": 'Ada\nLovelace, "Countess"'}, {"name": "Bob"}]


# ---- Rows left out ----------------------------------------------------------------------------

# (files, the warnings' texts after "load csv: {dir}/"), files as (name, columns, text).
DROPS = {
    "a node row without an id": (
        [("Person.csv", PERSON, "vid,name,age\nada,Ada,36\n,Nobody,1\n  ,Blank,2\n")],
        ["Person.csv: dropped 2 node rows without an id (first at line 3)"]),
    "a node id given twice": (
        [("Person.csv", PERSON, "vid,name,age\nada,Ada,36\nada,Ada again,37\n")],
        ["Person.csv: dropped 1 row repeating an earlier node's id (line 3)"]),
    "a node id of another file, with cells that are then ignored": (
        [("Person.csv", PERSON, PEOPLE),
         ("Employee.csv", {"vid": "STRING", "salary": "INT64"}, "vid,salary\nada\nbob,100\n")],
        ["Employee.csv: dropped 1 row repeating an earlier node's id (line 3)"]),
    "an edge row whose endpoint is not a node": (
        [("Person.csv", PERSON, PEOPLE),
         ("Person_KNOWS_Person.csv", KNOWS, "src_id,dst_id,since\nada,bob,1\nada,zed,2\n,bob,3\nbob,ada,4\n")],
        ["Person_KNOWS_Person.csv: dropped 2 edge rows whose source or target is not a node (first at line 3)"]),
    "a cell that does not fit its column's type": (
        [("Person.csv", PERSON, "vid,name,age\nada,Ada,99999999999999999999\nbob,Bob,41\n")],
        ["Person.csv: dropped 1 cell that does not fit its column's type (line 2)"]),
    "an edge file whose header has one field": (
        [("Person.csv", PERSON, PEOPLE), ("Person_KNOWS_Person.csv", KNOWS, "src_id;dst_id;since\nada;bob;1\n")],
        ["Person_KNOWS_Person.csv: the header has one field (fields are separated by commas), "
         "so the file was skipped"]),
    "a node file whose header has one field": (
        [("Person.csv", PERSON, "vid;name;age\nada;Ada;36\nbob;Bob;41\n")],
        ["Person.csv: the header has one field (fields are separated by commas); "
         "dropped 2 node rows without an id (first at line 2)"]),
    "every kind of a file at once, lines counted over a cell spanning lines": (
        [("Person.csv", PERSON,
          'vid,name,age\nada,"Ada\nLovelace",x\n\n,Nobody,1\nada,Ada,36\ncy,Cy,1.5\n,None,2\n')],
        ["Person.csv: dropped 2 node rows without an id (first at line 5), 1 row repeating an earlier "
         "node's id (line 6), 2 cells that do not fit their column's type (first at line 2)"]),
    "one warning for each file that lost anything": (
        [("Person.csv", PERSON, "vid,name,age\nada,Ada,36\nbob,Bob,old\n"),
         ("Company.csv", {"vid": "STRING"}, "vid\nacme\n"),
         ("Person_KNOWS_Person.csv", KNOWS, "src_id,dst_id,since\nada,nobody,1\n")],
        ["Person.csv: dropped 1 cell that does not fit its column's type (line 3)",
         "Person_KNOWS_Person.csv: dropped 1 edge row whose source or target is not a node (line 2)"]),
}


@pytest.mark.parametrize("case", DROPS)
def test_rows_a_csv_import_drops_are_reported_per_file(tmp_path, case):
    files, expected = DROPS[case]
    source = csv_dir(tmp_path / "csv", files)
    db = str(tmp_path / "g.gdb")
    assert caught(lambda: torvel.import_csv(db, source)) == [f"load csv: {source}/{w}" for w in expected]
    assert os.path.exists(db)


def test_the_dropped_rows_stay_dropped(tmp_path):
    files, _ = DROPS["every kind of a file at once, lines counted over a cell spanning lines"]
    source = csv_dir(tmp_path / "csv", files)
    db = str(tmp_path / "g.gdb")
    assert len(caught(lambda: torvel.import_csv(db, source))) == 1
    kept = rows(db, "MATCH (p:Person) RETURN p AS p")
    assert sorted((r["p"]["props"] for r in kept), key=lambda p: p["name"]) == [{"name": "Ada\nLovelace"},
                                                                                {"name": "Cy"}]


def test_a_json_node_reusing_an_id_is_reported_by_its_place(tmp_path):
    doc = {"nodes": [{"id": "a", "labels": ["P"]}, {"id": "b", "labels": ["P"]},
                     {"id": "a", "labels": ["P"]}, {"id": "a", "labels": ["P"]}],
           "edges": [{"id": "e", "labels": ["E"], "endpoints": ["a", "b"], "directionality": "->"}]}
    text = json.dumps(doc)
    db = str(tmp_path / "s.gdb")
    assert caught(lambda: torvel.import_json_str(db, text)) == [
        "load json: 2 nodes reuse an earlier node's id (first at nodes[2]), "
        "and edges attach to the last node of an id"]
    # Both nodes stay.
    assert rows(db, "MATCH (p:P) RETURN count(*) AS n") == [{"n": 4}]
    path = tmp_path / "g.json"
    path.write_text(json.dumps({"nodes": doc["nodes"][:3], "edges": []}))
    assert caught(lambda: torvel.import_json(str(tmp_path / "f.gdb"), str(path))) == [
        f"load json: {path}: 1 node reuses an earlier node's id (nodes[2]), "
        "and edges attach to the last node of an id"]


# ---- Names no query can write -----------------------------------------------------------------

def test_csv_names_no_query_can_write_are_reported(tmp_path):
    source = csv_dir(tmp_path / "csv", [
        ("Persön.csv", {"vid": "STRING", "größe": "INT64", "desc": "STRING", "first name": "STRING",
                        "_ok1": "STRING", "count": "STRING"},
         "vid,größe,desc,first name,_ok1,count\nada,1,x,Ada,y,3\n"),
        ("Person.csv", PERSON, "vid,name,age\nbob,Bob,x\n"),
        ("Person_KNOWS_Person.csv", KNOWS, "src_id,dst_id,since\nada,bob,1\n"),
        ("Person_KNOWS_Person2.csv", KNOWS, "src_id,dst_id,since\nada,bob,1\n"),
    ], json.dumps({"files": [
        {"path": "Persön.csv", "columns": {"vid": "STRING", "größe": "INT64", "desc": "STRING",
                                           "first name": "STRING", "_ok1": "STRING", "count": "STRING"}},
        {"path": "Person.csv", "columns": PERSON},
        {"path": "Person_KNOWS_Person.csv", "columns": KNOWS},
        {"path": "Person_KNOWS_Person2.csv", "columns": KNOWS, "label": "KENNT_ÜBER"}]}))
    db = str(tmp_path / "g.gdb")
    assert caught(lambda: torvel.import_csv(db, source)) == [
        f"load csv: {source}/Persön.csv: names no query can write: 'Persön' (label), 'desc' (property), "
        "'first name' (property), 'größe' (property)",
        f"load csv: {source}/Person.csv: dropped 1 cell that does not fit its column's type (line 2)",
        f"load csv: {source}/Person_KNOWS_Person2.csv: names no query can write: 'KENNT_ÜBER' (label)"]
    with pytest.raises(ValueError, match="unexpected character"):
        torvel.open(db).execute("MATCH (p:Persön) RETURN p")


def test_json_names_no_query_can_write_are_reported(tmp_path):
    keys = {f"schlüssel{i}": i for i in range(12)}
    doc = {"nodes": [{"id": "a", "labels": ["Persön", "ANY", "Match"], "props": {"ok": 1, "ANY": 2}},
                     {"id": "b", "labels": ["P"], "props": keys},
                     {"id": "a", "labels": ["P"]}],
           "edges": [{"id": "e", "labels": ["kennt über"], "endpoints": ["a", "b"], "directionality": "~~",
                      "props": {"": 1}}]}
    assert caught(lambda: torvel.import_json_str(str(tmp_path / "g.gdb"), json.dumps(doc))) == [
        "load json: 1 node reuses an earlier node's id (nodes[2]), and edges attach to the last node of "
        "an id; names no query can write: 'Persön' (label), 'kennt über' (label), 'ANY' (property), "
        + ", ".join(f"'schlüssel{i}' (property)" for i in range(7)) + " and 6 more"]


# ---- When the warnings come -------------------------------------------------------------------

IMPORTS = {
    "csv": lambda tmp, db: torvel.import_csv(db, csv_dir(tmp / "csv", [("Person.csv", PERSON, ",x,1\n" * 2)])),
    "json": lambda tmp, db: torvel.import_json_str(db, json.dumps({"nodes": [{"id": "a", "labels": ["Ä"]}],
                                                                   "edges": []})),
}


@pytest.mark.parametrize("how", IMPORTS)
def test_a_warning_turned_into_an_error_leaves_no_file(tmp_path, how):
    # The warnings come before anything is written.
    work = tmp_path / "work"
    work.mkdir()
    db = tmp_path / "g.gdb"
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="^load (csv|json): "):
            IMPORTS[how](work, str(db))
    assert os.listdir(tmp_path) == ["work"]
    # Warned only, the same import writes its file.
    again = tmp_path / "again"
    again.mkdir()
    assert len(caught(lambda: IMPORTS[how](again, str(db)))) == 1
    assert db.exists()


@pytest.mark.parametrize("how", IMPORTS)
def test_an_import_that_fails_later_has_given_its_warnings_first(tmp_path, how):
    work = tmp_path / "work"
    work.mkdir()
    db = tmp_path / "g.gdb"
    db.write_bytes(b"taken")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError, match="^save: "):
            IMPORTS[how](work, str(db))
    assert len(seen) == 1
    assert db.read_bytes() == b"taken"
