"""An import whose graph cannot be stored: the steps fail in their order, each with its own
message, and no file is left."""
import json
import os

import pytest
import torvel


def labelled_json(labels):
    return json.dumps({"nodes": [{"id": "a", "labels": [f"L{i}" for i in range(labels)], "props": {}}],
                       "edges": []})


def labelled_csv(directory, labels):
    directory.mkdir()
    files = []
    for i in range(labels):
        (directory / f"L{i}.csv").write_text("vid\na\n")
        files.append({"path": f"L{i}.csv", "columns": {"vid": "STRING"}})
    (directory / "spanner_import_config.json").write_text(json.dumps({"files": files}))
    return directory


IMPORTS = {
    "json": lambda tmp, db, labels: torvel.import_json_str(db, labelled_json(labels)),
    "json-file": lambda tmp, db, labels: (tmp.joinpath("g.json").write_text(labelled_json(labels)),
                                          torvel.import_json(db, str(tmp / "g.json"))),
    "csv": lambda tmp, db, labels: torvel.import_csv(db, str(labelled_csv(tmp / "csv", labels))),
}


@pytest.mark.parametrize("how", IMPORTS)
@pytest.mark.parametrize("labels, message", [
    # The node's record does not fit a page: the graph fails first, with its own message,
    # though its graph type could not be stored either.
    (1100, "save: I/O error: cell too large for page"),
    # The graph fits; its graph type nests too deep to be stored.
    (300, "persist catalog: catalog encode: "),
])
def test_an_import_reports_the_first_step_that_fails_and_leaves_no_file(tmp_path, how, labels, message):
    work = tmp_path / "work"
    work.mkdir()
    db = tmp_path / "g.gdb"
    with pytest.raises(RuntimeError) as e:
        IMPORTS[how](work, str(db), labels)
    assert str(e.value).startswith(message), str(e.value)
    assert not db.exists()
    assert os.listdir(tmp_path) == ["work"]
