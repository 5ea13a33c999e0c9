"""Rules of the source tree that no compiler checks."""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# abseil's own hash tables are corrupted by an allocation that fails inside them; the engine
# uses util::FlatHashMap and util::FlatHashSet (src/util/hash_table.h), which are not.
RAW_TABLE = re.compile(r"absl::(flat|node)_hash_(map|set)\s*<")


def test_no_raw_abseil_hash_tables():
    offenders = []
    for top in ("src", os.path.join("python", "src")):
        for dirpath, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                path = os.path.join(dirpath, name)
                if path.endswith(os.path.join("util", "hash_table.h")) or not name.endswith((".h", ".cpp")):
                    continue
                with open(path, encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        if RAW_TABLE.search(line):
                            offenders.append(f"{os.path.relpath(path, ROOT)}:{number}: {line.strip()}")
    assert offenders == [], "use util::FlatHashMap / util::FlatHashSet:\n" + "\n".join(offenders)
