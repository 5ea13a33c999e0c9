"""The programs in examples/: the demo runs to its NEAREST answer, and the sidecar writer writes
the same bytes as the tests' own writer of the layout."""
import os
import sys

import pytest

import vector_sidecar as vs

EXAMPLES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "examples")
sys.path.insert(0, EXAMPLES)
import write_vectors  # noqa: E402


def test_demo_ends_with_a_nearest_answer(tmp_path):
    import subprocess

    import torvel

    env = dict(os.environ, PYTHONPATH=os.path.dirname(torvel.__file__))
    r = subprocess.run([sys.executable, os.path.join(EXAMPLES, "demo.py")], cwd=tmp_path, env=env,
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stderr
    lines = r.stdout.splitlines()
    assert "NEAREST 2 p.interests" in lines[-2]
    assert lines[-1].startswith("    -> [{'name': 'Ada', 'd': ") and "{'name': 'Alan', 'd': " in lines[-1]


@pytest.mark.parametrize("vectors, rows, metric, hnsw", [
    ({3: [1.0, 2.0], 0: [0.5, -1.0]}, {0: [0.5, -1.0], 3: [1.0, 2.0]}, "l2", None),
    ([[1.0], None, [2.0], [4.0]], {0: [1.0], 2: [2.0], 3: [4.0]}, "cosine", (1, [[[1, 2]], [[0], [2]], [[0, 1]]])),
    ({}, {}, "dot", None),
])
def test_sidecar_bytes_follow_the_layout(vectors, rows, metric, hnsw):
    fp = vs.fingerprint(7, 9)
    want = vs.encode("emb", rows, fp, metric={"l2": vs.L2, "cosine": vs.COSINE, "dot": vs.NEG_DOT}[metric], hnsw=hnsw)
    assert write_vectors.sidecar_bytes("emb", vectors, 7, 9, metric, hnsw) == want


def test_written_sidecar_is_read_and_searched(tmp_path):
    import json

    import torvel

    db = str(tmp_path / "g.gdb")
    torvel.import_json_str(db, json.dumps({"nodes": [{"id": f"n{i}", "labels": ["P"], "props": {"i": i}} for i in range(3)],
                                           "edges": []}))
    write_vectors.write_sidecar(db, "v", [[0.0, 1.0], [1.0, 0.0], [0.9, 0.1]], hnsw=(0, [[[1, 2]], [[0, 2]], [[0, 1]]]))
    got = torvel.open(db).execute("MATCH (n:P) NEAREST 2 n.v TO [1.0, 0.0] RETURN n.i AS i")
    assert got == [{"i": 1}, {"i": 2}]
    with pytest.raises(FileNotFoundError):
        write_vectors.write_sidecar(str(tmp_path / "none.gdb"), "v", [[1.0]])
    assert not os.path.exists(tmp_path / "none.gdb")
