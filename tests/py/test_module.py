import inspect
import json
import os
import pydoc
import threading

import pytest
import torvel

SMALL = {
    "nodes": [
        {"id": "a", "labels": ["Person"], "props": {"name": "Ann", "age": 30}},
        {"id": "b", "labels": ["Person", "Admin"], "props": {"name": "Bob"}},
        {"id": "c", "labels": ["City"], "props": {"name": "Oslo"}},
    ],
    "edges": [
        {"id": "e1", "labels": ["KNOWS"], "endpoints": ["a", "b"], "directionality": "->"},
        {"id": "e2", "labels": ["LIVES_IN"], "endpoints": ["a", "c"], "directionality": "->"},
    ],
}


def test_namespace_holds_exactly_the_public_names():
    public = [n for n in dir(torvel) if not n.startswith("__")]
    assert sorted(public) == ["Connection", "import_csv", "import_json", "import_json_str", "open"]


def test_connection_type_names_its_module(run_python):
    c = torvel.Connection
    assert (c.__module__, c.__name__, c.__qualname__) == ("torvel", "Connection", "Connection")
    assert inspect.getmodule(c) is torvel
    assert "class Connection" in pydoc.render_doc(torvel, renderer=pydoc.plaintext)
    assert "save(self, /)" in pydoc.render_doc(torvel.Connection, renderer=pydoc.plaintext)
    # Warnings made errors: importing the module raises none.
    r = run_python("import torvel, pydoc; pydoc.render_doc(torvel); help(torvel.Connection)",
                   flags=("-W", "error"))
    assert r.returncode == 0, r.stderr


def test_signatures():
    assert str(inspect.signature(torvel.open)) == "(path)"
    assert str(inspect.signature(torvel.import_json)) == "(db_path, json_path)"
    assert str(inspect.signature(torvel.import_json_str)) == "(db_path, json)"
    assert str(inspect.signature(torvel.import_csv)) == "(db_path, csv_dir)"
    assert torvel.Connection.save.__text_signature__ == "($self)"
    assert torvel.Connection.graph_types.__text_signature__ == "($self)"
    assert torvel.Connection.schema.__text_signature__ == "($self)"
    assert str(inspect.signature(torvel.Connection.execute)) == "(self, /, query, limit=0)"


FUNCTIONS = [torvel.open, torvel.import_json, torvel.import_json_str, torvel.import_csv]
METHODS = [torvel.Connection.execute, torvel.Connection.save, torvel.Connection.graph_types,
           torvel.Connection.schema]


@pytest.mark.parametrize("f", FUNCTIONS + METHODS, ids=lambda f: f.__name__)
def test_every_function_and_method_says_what_it_returns_and_raises(f):
    inspect.signature(f)  # the text signature is there and valid
    doc = f.__doc__
    assert doc and doc.splitlines()[0].strip(), f.__name__
    assert "Return" in doc or "return" in doc, f.__name__
    assert "Raises" in doc, f.__name__


def test_the_module_the_type_and_the_attributes_have_docstrings(run_python):
    assert "open(path)" in torvel.__doc__ and "FatalError" in torvel.__doc__
    assert "thread that opened it" in torvel.Connection.__doc__
    for attr in ("node_count", "edge_count"):
        doc = getattr(torvel.Connection, attr).__doc__
        assert doc.startswith("int: ") and "FatalError" in doc, attr
    r = run_python("import torvel; help(torvel); help(torvel.Connection)", flags=("-W", "error"))
    assert r.returncode == 0, r.stderr
    for name in ("execute(self, /, query, limit=0)", "import_csv(db_path, csv_dir)", "node_count",
                 "Raises TypeError", "as last opened or saved"):
        assert name in r.stdout, name


def test_open_missing_path_creates_empty_database(tmp_path):
    p = tmp_path / "new.gdb"
    conn = torvel.open(str(p))
    assert p.stat().st_size == 65536
    assert conn.node_count == 0 and conn.edge_count == 0
    assert repr(conn) == "<torvel.Connection nodes=0 edges=0>"
    assert conn.graph_types() == []
    assert conn.schema() == {"node_labels": [], "edge_labels": [], "node_count": 0, "edge_count": 0}


def test_open_by_keyword(tmp_path):
    conn = torvel.open(path=str(tmp_path / "k.gdb"))
    assert conn.node_count == 0


@pytest.mark.parametrize("args,kwargs", [((5,), {}), ((), {}), ((), {"nope": "x"}), ((b"x",), {})])
def test_open_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        torvel.open(*args, **kwargs)


def test_open_non_database_file(tmp_path):
    p = tmp_path / "not.gdb"
    p.write_bytes(b"hello, this is not a database" * 200)
    with pytest.raises(RuntimeError) as e:
        torvel.open(str(p))
    assert str(e.value).startswith("open failed: ")


@pytest.mark.parametrize("content,why", [
    (b"", "an empty file"),
    (b"name,age\nAda,36\n", "a file of 16 bytes, shorter than the 4096-byte header"),
    (b"hello, this is not a database" * 200, "bad magic"),
], ids=["empty", "short text", "long text"])
def test_open_of_a_file_that_is_no_database_names_it(tmp_path, content, why):
    p = tmp_path / "x.gdb"
    p.write_bytes(content)
    with pytest.raises(RuntimeError) as e:
        torvel.open(str(p))
    assert str(e.value) == f"open failed: {os.path.realpath(p)} is not a torvel database ({why})"
    assert p.read_bytes() == content


def test_connection_has_no_constructor():
    with pytest.raises(TypeError, match="No constructor defined for Connection"):
        torvel.Connection()


def test_import_json_str_installs_default(tmp_path):
    p = str(tmp_path / "g.gdb")
    assert torvel.import_json_str(p, json.dumps(SMALL)) is None
    conn = torvel.open(p)
    assert conn.node_count == 3 and conn.edge_count == 2
    assert repr(conn) == "<torvel.Connection nodes=3 edges=2>"
    types = conn.graph_types()
    assert len(types) == 1
    assert types[0]["name"] == "DEFAULT" and types[0]["active"] is True
    assert list(types[0].keys()) == ["name", "active", "nodes", "edges"]
    assert types[0]["nodes"] == 3 and types[0]["edges"] == 2
    assert conn.schema() == {
        "node_labels": ["Admin", "City", "Person"],
        "edge_labels": ["KNOWS", "LIVES_IN"],
        "node_count": 3,
        "edge_count": 2,
    }


def test_import_json_file_and_keywords(tmp_path):
    src = tmp_path / "g.json"
    src.write_text(json.dumps(SMALL))
    p = str(tmp_path / "g.gdb")
    torvel.import_json(db_path=p, json_path=str(src))
    assert torvel.open(p).node_count == 3


def test_malformed_json_creates_no_file(tmp_path):
    p = tmp_path / "bad.gdb"
    with pytest.raises(RuntimeError) as e:
        torvel.import_json_str(str(p), '{"nodes": [')
    assert str(e.value).startswith("load json: parse error: ")
    assert not p.exists()
    with pytest.raises(RuntimeError, match="^load json: parse error: missing 'edges' array$"):
        torvel.import_json_str(str(p), '{"nodes": []}')
    assert not p.exists()
    # An escape naming a lone surrogate has no UTF-8 form: a file holding it would not open.
    for doc in ['{"nodes": [{"id": "a", "labels": [], "props": {"name": "x\\udc00"}}], "edges": []}',
                '{"nodes": [{"id": "a", "labels": [], "props": {"\\ud800": 1}}], "edges": []}']:
        with pytest.raises(RuntimeError, match="^load json: parse error: The surrogate pair in string is invalid"):
            torvel.import_json_str(str(p), doc)
        assert not p.exists()


def test_import_json_missing_file(tmp_path):
    with pytest.raises(RuntimeError, match="^load json: I/O error: No such file or directory"):
        torvel.import_json(str(tmp_path / "x.gdb"), str(tmp_path / "missing.json"))


def test_import_onto_existing_file_leaves_it_unchanged(tmp_path):
    p = tmp_path / "exists.gdb"
    p.write_bytes(b"precious bytes")
    with pytest.raises(RuntimeError) as e:
        torvel.import_json_str(str(p), json.dumps(SMALL))
    assert str(e.value) == "save: I/O error: File exists (os error 17)"
    assert p.read_bytes() == b"precious bytes"


def test_import_csv(tmp_path, examples):
    p = str(tmp_path / "csv.gdb")
    torvel.import_csv(p, os.path.join(examples, "social_csv"))
    conn = torvel.open(p)
    assert conn.schema()["node_labels"] == ["Company", "Person"]
    assert conn.schema()["edge_labels"] == ["KNOWS", "WORKS_AT"]
    with pytest.raises(RuntimeError) as e:
        torvel.import_csv(str(tmp_path / "none.gdb"), str(tmp_path))
    assert str(e.value).startswith("load csv: ")
    assert not (tmp_path / "none.gdb").exists()


def test_save_keeps_data_and_removes_sidecar(tmp_path):
    p = str(tmp_path / "s.gdb")
    torvel.import_json_str(p, json.dumps(SMALL))
    sidecar = tmp_path / "s.gdb.ltj"
    sidecar.write_bytes(b"stale")
    conn = torvel.open(p)
    assert conn.save() is None
    assert not sidecar.exists()
    assert sorted(os.listdir(tmp_path)) == ["s.gdb"]
    again = torvel.open(p)
    assert (again.node_count, again.edge_count) == (3, 2)
    assert again.schema() == conn.schema()
    assert [t["name"] for t in again.graph_types()] == ["DEFAULT"]


def test_connection_is_bound_to_its_thread(tmp_path):
    conn = torvel.open(str(tmp_path / "t.gdb"))
    caught = []

    def use():
        try:
            conn.schema()
        except BaseException as e:  # noqa: B036 - the point is what kind it is
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception)
    assert "torvel::Connection is unsendable, but sent to another thread" in str(caught[0])
