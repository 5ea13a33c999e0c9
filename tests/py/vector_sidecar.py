"""A small writer of vector sidecars for the end-to-end tests, from the file layout.

A sidecar of the database g.gdb is the file g.gdb.vec.<attribute> beside it: magic
"VSCAR1\\0\\0", version, dimension, row count, metric tag, flags, reserved, the graph
fingerprint, the attribute name, the node ids (ascending) and the vectors row-major, all
little-endian, then an HNSW block when flag bit 0 is set.
"""
import struct

L2, COSINE, NEG_DOT = 0, 1, 2


def fingerprint(node_count, edge_count):
    """FNV-1a 64 over the stored node and edge counts as two little-endian u64."""
    h = 0xcbf29ce484222325
    for b in struct.pack("<QQ", node_count, edge_count):
        h ^= b
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def encode(name, rows, fp, metric=L2, dim=None, version=1, hnsw=None, count=None):
    """Sidecar bytes. rows: {node id: [floats]}, or (node id, [floats]) pairs in file order;
    hnsw: (entry row, [[layer lists] per row]); count: written instead of the number of rows."""
    pairs = sorted(rows.items()) if isinstance(rows, dict) else list(rows)
    ids = [i for i, _ in pairs]
    if dim is None:
        dim = len(pairs[0][1]) if pairs else 0
    flags = 1 if hnsw is not None else 0
    raw = name.encode()
    out = b"VSCAR1\0\0" + struct.pack("<IIIBBHQI", version, dim, len(ids) if count is None else count,
                                      metric, flags, 0, fp, len(raw)) + raw
    out += struct.pack(f"<{len(ids)}I", *ids)
    for _, vec in pairs:
        out += struct.pack(f"<{dim}f", *vec)
    if hnsw is not None:
        entry, layers = hnsw
        out += struct.pack("<IIIII", 16, 32, 100, entry, len(layers))
        for row in layers:
            out += struct.pack("<I", len(row))
            for lst in row:
                out += struct.pack(f"<I{len(lst)}I", len(lst), *lst)
    return out


def write(db_path, attr, data):
    path = f"{db_path}.vec.{attr}"
    with open(path, "wb") as f:
        f.write(data)
    return path
