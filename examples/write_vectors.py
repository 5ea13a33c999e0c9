"""Writes a vector sidecar: the file that gives the nodes of a torvel database a vector
attribute, searched by NEAREST and read by VECTOR(n, 'attr').

torvel only reads these files (at open); this script is one way to write them. Use it as a
module (write_sidecar) or from the command line:

    python3 examples/write_vectors.py DB ATTR VECTORS.json [--metric l2|cosine|dot] [--hnsw GRAPH.json]

VECTORS.json maps node ids to vectors ({"0": [0.1, 0.2], "3": [0.5, 0.1]}) or is a list whose
i-th vector belongs to node id i (null for a node without one). A node id is the "id" that
execute() gives for a node (MATCH (n) RETURN n); it is not the import id. GRAPH.json is an
HNSW graph over the rows (see write_sidecar).

The sidecar belongs to the database as saved: a save() that changes the node or edge count
makes it stale, and torvel then skips it with a warning at open until it is written again.
"""
import argparse
import json
import os
import struct
import sys

MAGIC = b"VSCAR1\0\0"
VERSION = 1
METRICS = {"l2": 0, "cosine": 1, "dot": 2}  # squared Euclidean, cosine distance, negative dot


def graph_fingerprint(node_count, edge_count):
    """FNV-1a 64 over the node count and the edge count, each a little-endian u64."""
    h = 0xCBF29CE484222325
    for b in struct.pack("<QQ", node_count, edge_count):
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def sidecar_bytes(attr, vectors, node_count, edge_count, metric="l2", hnsw=None):
    """The bytes of a sidecar for attribute `attr` of a database with `node_count` nodes and
    `edge_count` edges.

    vectors: {node id: [numbers]}, or a list whose i-th item is node i's vector (None: none).
    Every vector has the same length. Rows are stored by ascending node id, and an HNSW graph
    names rows by that position.
    hnsw: None, or (entry row, layers) where layers[r] is row r's neighbour lists, layer 0
    first: [[neighbours at layer 0], [neighbours at layer 1], ...].
    """
    if isinstance(vectors, dict):
        rows = sorted((int(k), v) for k, v in vectors.items())
    else:
        rows = [(i, v) for i, v in enumerate(vectors) if v is not None]
    dim = len(rows[0][1]) if rows else 0
    for node, v in rows:
        if len(v) != dim:
            raise ValueError(f"node {node}: vector of {len(v)} values, the others have {dim}")
    name = attr.encode()
    out = bytearray(MAGIC)
    out += struct.pack("<IIIBBHQI", VERSION, dim, len(rows), METRICS[metric], 1 if hnsw else 0, 0,
                       graph_fingerprint(node_count, edge_count), len(name))
    out += name
    out += struct.pack(f"<{len(rows)}I", *(node for node, _ in rows))
    for _, v in rows:
        out += struct.pack(f"<{dim}f", *v)
    if hnsw:
        entry, layers = hnsw
        if len(layers) != len(rows):
            raise ValueError(f"the HNSW graph covers {len(layers)} rows, there are {len(rows)}")
        # Three header words kept for the writer's own use (torvel reads none of them).
        out += struct.pack("<IIIII", 16, 32, 100, entry, len(layers))
        for lists in layers:
            out += struct.pack("<I", len(lists))
            for neighbours in lists:
                out += struct.pack(f"<I{len(neighbours)}I", len(neighbours), *neighbours)
    return bytes(out)


def write_sidecar(db_path, attr, vectors, metric="l2", hnsw=None, node_count=None, edge_count=None):
    """Writes <db_path>.vec.<attr> and returns its path. The node and edge counts are read from
    the database unless given."""
    if node_count is None or edge_count is None:
        import torvel

        if not os.path.isfile(db_path):  # torvel.open would create an empty database there
            raise FileNotFoundError(db_path)

        conn = torvel.open(db_path)
        node_count, edge_count = conn.node_count, conn.edge_count
        del conn
    path = f"{db_path}.vec.{attr}"
    # A process that has the database open reads its sidecars where they lie in the file: the
    # new file is written beside the old one and renamed over it, never rewritten in place.
    tmp = f"{path}.tmp-{os.getpid()}"
    try:
        with open(tmp, "wb") as f:
            f.write(sidecar_bytes(attr, vectors, node_count, edge_count, metric, hnsw))
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise
    return path


def main(argv):
    p = argparse.ArgumentParser(description="Write a vector sidecar for a torvel database.")
    p.add_argument("db")
    p.add_argument("attr")
    p.add_argument("vectors", help="JSON: {node id: vector} or a list of vectors by node id")
    p.add_argument("--metric", choices=sorted(METRICS), default="l2")
    p.add_argument("--hnsw", help="JSON: {\"entry\": row, \"layers\": [[[row, ...], ...], ...]}")
    a = p.parse_args(argv)
    with open(a.vectors, encoding="utf-8") as f:
        vectors = json.load(f)
    hnsw = None
    if a.hnsw:
        with open(a.hnsw, encoding="utf-8") as f:
            g = json.load(f)
        hnsw = (g["entry"], g["layers"])
    print(write_sidecar(a.db, a.attr, vectors, a.metric, hnsw))


if __name__ == "__main__":
    main(sys.argv[1:])
