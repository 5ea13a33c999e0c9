#!/usr/bin/env python3
"""Packs C++ sources into unity groups whose members declare no name in common.

Usage: unity_groups.py [--together A,B]... PREFIX SIZE FILE...
prints "GROUP FILE" lines, in the order given.

A unity translation unit includes its members one after another, so a helper in an anonymous
namespace, an alias or a constant declared in two members is a redefinition (or an ambiguous
call). Each file's namespace-scope names are read with a light tokenizer that errs on the side
of seeing too many names; two files that share one never go into the same group, and a group
holds at most SIZE files. Groups are filled first-fit in the order the files are given, so
files of one directory stay together and adding a file moves few others.

--together names files (by the end of their paths) that must share a group whatever is added
before them: a hot loop and the small functions it calls from another file, which the compiler
inlines, and whose effects on memory it can see, only within one unit.
"""
import os
import re
import sys

KEYWORDS = {
    "alignas", "alignof", "auto", "bool", "char", "char8_t", "char16_t", "char32_t", "class",
    "concept", "const", "consteval", "constexpr", "constinit", "decltype", "delete", "default",
    "double", "enum", "explicit", "extern", "final", "float", "friend", "inline", "int", "long",
    "mutable", "namespace", "noexcept", "operator", "override", "requires", "return", "short",
    "signed", "sizeof", "static", "static_assert", "struct", "template", "thread_local",
    "typename", "typedef", "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t",
}
# GoogleTest macros whose expansion names nothing a neighbour could declare.
TEST_MACROS = {
    "TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P", "TYPED_TEST_SUITE",
    "TYPED_TEST_SUITE_P", "REGISTER_TYPED_TEST_SUITE_P", "INSTANTIATE_TEST_SUITE_P",
    "INSTANTIATE_TYPED_TEST_SUITE_P", "GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST",
}
# Macros whose first argument is the name they declare.
NAMING_MACROS = {"MATCHER", "MATCHER_P", "MATCHER_P2", "MATCHER_P3", "ACTION", "ACTION_P",
                 "ACTION_P2"}

TOKEN = re.compile(r"""
    (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
  | (?P<chr>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
  | (?P<lc>//[^\n]*)
  | (?P<bc>/\*(?:.|\n)*?\*/)
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<num>\.?[0-9](?:[0-9a-zA-Z_.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<op>::|->|[^\sA-Za-z_0-9])
  | (?P<ws>\s+)
""", re.X | re.M)


def tokens(text):
    defines = []
    out = []
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind == "delim":
            kind = "raw"
        if kind in ("lc", "bc", "ws", "num"):
            continue
        if kind == "pp":
            d = re.match(r"\s*#\s*define\s+([A-Za-z_]\w*)", m.group())
            if d:
                defines.append(d.group(1))
            continue
        if kind in ("raw", "str", "chr"):
            out.append('"')
        else:
            out.append(m.group())
    return out, defines


def strip_template_heads(head):
    """Drops `template <...>` prefixes and [[attributes]]."""
    out = []
    i = 0
    while i < len(head):
        if head[i] == "template" and i + 1 < len(head) and head[i + 1] == "<":
            depth = 0
            i += 1
            while i < len(head):
                if head[i] == "<":
                    depth += 1
                elif head[i] == ">":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
            continue
        if head[i] == "[" and i + 1 < len(head) and head[i + 1] == "[":
            depth = 0
            while i < len(head):
                depth += {"[": 1, "]": -1}.get(head[i], 0)
                i += 1
                if depth == 0:
                    break
            continue
        out.append(head[i])
        i += 1
    return out


def is_name(t):
    return re.fullmatch(r"[A-Za-z_]\w*", t) is not None and t not in KEYWORDS


def declared_names(head, in_anonymous):
    """Names a namespace-scope declaration (tokens up to its `;` or `{`) introduces, each with
    the text of a declaration that may be repeated (None for one that may not)."""
    return [n if isinstance(n, tuple) else (n, None) for n in declared(head, in_anonymous)]


def declared(head, in_anonymous):
    head = strip_template_heads(head)
    if not head:
        return []
    if head[0] == "using":
        # The same alias or using-declaration may be repeated: it is one declaration twice.
        if len(head) > 1 and head[1] == "namespace":
            return []
        if "=" in head:
            return [(head[1], " ".join(head))] if is_name(head[1]) else []
        names = [t for t in head if is_name(t)]
        return [(names[-1], " ".join(head))] if names else []
    if head[0] == "typedef":
        names = [t for t in head if is_name(t)]
        return [(names[-1], " ".join(head))] if names else []
    for key in ("class", "struct", "union", "enum"):
        if key in head and "(" not in head[:head.index(key)]:
            rest = [t for t in head[head.index(key) + 1:] if t not in ("class", "struct")]
            if rest and is_name(rest[0]):
                return [rest[0]]
    # Find the first "(" or "=" outside template argument lists.
    angle = 0
    for i, t in enumerate(head):
        if t == "<" and i > 0 and is_name(head[i - 1]) and head[i - 1] != "operator":
            angle += 1
        elif t == ">" and angle > 0:
            angle -= 1
        elif t == ">" and i > 0 and head[i - 1] == ">" and angle > 0:
            angle -= 1
        elif angle == 0 and t in ("(", "="):
            if "operator" in head[:i]:
                k = head.index("operator")
                return ["operator" + "".join(head[k + 1:i]) if i > k + 1 else "operator()"]
            if i == 0:
                return []
            name = head[i - 1]
            if t == "(" and name in TEST_MACROS:
                return []
            if t == "(" and name in NAMING_MACROS:
                return [head[i + 1]] if i + 1 < len(head) and is_name(head[i + 1]) else []
            if i >= 2 and head[i - 2] in ("::", ".", "->"):
                return []  # an out-of-line member definition or an expression
            if not is_name(name):
                return []
            if t == "(":
                # A function: with external linkage a duplicate would not link anyway, and
                # overloads of one name live together; file-local and inline ones clash.
                local = in_anonymous or any(k in head[:i] for k in ("static", "inline",
                                                                    "constexpr", "consteval"))
                return [name] if local else []
            return [name]
    # A declaration without initializer: the last name before any "[".
    cut = head.index("[") if "[" in head else len(head)
    names = [t for t in head[:cut] if is_name(t)]
    if len(names) >= 2 or (names and in_anonymous):
        return names[-1:]
    return []


def namespaces_in(text):
    """Every namespace a text opens, as its full `a::b` path."""
    toks, _ = tokens(text)
    found = set()
    stack = []  # a path for namespace braces, None for others
    head = []
    for t in toks:
        if t == "{":
            if "namespace" in head:
                parts = [x for x in head[head.index("namespace") + 1:] if is_name(x)]
                outer = next((p for p in reversed(stack) if p is not None), [])
                path = outer + parts
                if parts:
                    found.add("::".join(path))
                stack.append(path)
            else:
                stack.append(None)
            head = []
        elif t == "}":
            if stack:
                stack.pop()
            head = []
        elif t == ";":
            head = []
        else:
            head.append(t)
    return found


INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*"([^"]+)"', re.M)


def identifiers(path, roots, seen=None):
    """Every identifier of a file and of the headers it includes from `roots` (the tests' own
    headers, which a using-directive may make ambiguous with a neighbour's names)."""
    seen = set() if seen is None else seen
    if path in seen:
        return set()
    seen.add(path)
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    toks, _ = tokens(text)
    found = {t for t in toks if is_name(t)}
    for inc in INCLUDE.findall(text):
        for base in [os.path.dirname(path)] + roots:
            candidate = os.path.normpath(os.path.join(base, inc))
            if os.path.isfile(candidate):
                found |= identifiers(candidate, roots, seen)
                break
    return found


def scan(path, known_namespaces=None):
    """The file's namespace-scope names, and how it changes name lookup in the files after it
    (None when it does not): the set of its namespace-scope using-directives, or "namespace"
    when it opens a namespace of its own that no shared header opens (a `testing` in
    torvel::typing shadows ::testing). Only asked when `known_namespaces` is given."""
    with open(path, encoding="utf-8", errors="replace") as f:
        toks, defines = tokens(f.read())
    names = {}
    directives = set()
    own_namespace = False
    path_stack = []
    for d in defines:
        names[d] = None
    stack = []  # "ns" for namespace-like braces, "anon" for anonymous ones, "x" otherwise
    head = []
    enum_body = False
    i = 0
    while i < len(toks):
        t = toks[i]
        at_ns_scope = all(k != "x" for k in stack)
        if t == "{":
            if at_ns_scope:
                if "namespace" in head:
                    rest = head[head.index("namespace") + 1:]
                    stack.append("ns" if any(is_name(x) for x in rest) else "anon")
                    parts = [x for x in rest if is_name(x)]
                    path_stack.append(parts)
                    full = "::".join(p for ps in path_stack for p in ps)
                    if parts and known_namespaces is not None and full not in known_namespaces:
                        own_namespace = True
                elif head[:2] == ["extern", '"']:
                    stack.append("ns")
                    path_stack.append([])
                else:
                    names.update(declared_names(head, "anon" in stack))
                    enum_body = "enum" in head and not any(k in head for k in ("class", "struct"))
                    stack.append("x")
                    if enum_body:
                        # Unscoped enumerators land in the enclosing namespace.
                        depth = 1
                        i += 1
                        expect = True
                        while i < len(toks) and depth > 0:
                            u = toks[i]
                            if u in ("{", "(", "["):
                                depth += 1
                            elif u in ("}", ")", "]"):
                                depth -= 1
                            elif depth == 1 and u == ",":
                                expect = True
                            elif depth == 1 and expect and is_name(u):
                                names[u] = None
                                expect = False
                            i += 1
                        stack.pop()
                        head = []
                        continue
            else:
                stack.append("x")
            head = []
        elif t == "}":
            if stack:
                if stack[-1] in ("ns", "anon") and path_stack:
                    path_stack.pop()
                stack.pop()
            head = []
        elif t == ";":
            if at_ns_scope:
                if head[:2] == ["using", "namespace"]:
                    scope = "::".join(p for ps in path_stack for p in ps)
                    directives.add(scope + " " + "".join(head[2:]))
                if head[:1] == ["namespace"] and "=" in head:
                    names[head[1]] = None
                else:
                    names.update(declared_names(head, "anon" in stack))
            head = []
        elif at_ns_scope:
            head.append(t)
        i += 1
    effect = "namespace" if own_namespace else (frozenset(directives) if directives else None)
    return names, effect


def clash(a, b):
    return any(n in a and (s is None or a[n] != s) for n, s in b.items())


def main(argv):
    """With --tails ROOT (the tests; ROOT/src and ROOT/tests/cpp/support hold the shared
    headers), a file that changes name lookup goes after the other members of its group: files
    with the same using-directives may share a group, a file opening a namespace of its own is
    the only such file of its group. The lines come in the order the sources are to be listed,
    so that CMake includes each group's members in that order."""
    args = argv[1:]
    known = None
    root = "."
    if args[:1] == ["--tails"]:
        known = set()
        root = args[1]
        for sub in ("src", "tests/cpp/support"):
            for dirpath, _, filenames in os.walk(os.path.join(root, sub)):
                for name in filenames:
                    if name.endswith((".h", ".cpp")):
                        with open(os.path.join(dirpath, name), encoding="utf-8", errors="replace") as f:
                            known |= namespaces_in(f.read())
        args = args[2:]
    together = []
    while args[:1] == ["--together"]:
        together.append(args[1].split(","))
        args = args[2:]
    prefix, size, files = args[0], int(args[1]), args[2:]
    # Each file's companions: the other files of its --together set, which join its group.
    companions = {}
    for ends in together:
        members = [f for f in files if any(f.endswith("/" + e) or f == e for e in ends)]
        for f in members:
            companions[f] = [m for m in members if m != f]
    placed = set()
    # A file with using-directives sees its neighbours' file-local names beside the names the
    # directives bring in: it goes only where no earlier member declares a name it uses.
    groups = []  # [names, count, index, effect of its last members, names used by those]
    lines = []
    for path in files:
        if path in placed:
            continue
        names, effect = scan(path, known)
        used = identifiers(path, [os.path.join(root, "tests/cpp")]) if effect is not None else set()
        members = [path]
        if effect is None:
            for other in companions.get(path, []):
                other_names, other_effect = scan(other, known)
                if other_effect is None and not clash(names, other_names):
                    names = {**names, **other_names}
                    members.append(other)
        placed.update(members)
        for g in groups:
            if g[1] + len(members) > size or clash(g[0], names):
                continue
            if effect is None:
                if any(n in g[4] for n in names):
                    continue
            elif g[3] is not None and (effect != g[3] or effect == "namespace"):
                continue
            elif any(n in used for n in g[0]):
                continue
            g[0].update(names)
            g[1] += len(members)
            if effect is not None:
                g[3] = effect
                g[4] |= used
            lines.extend((effect is not None, f"{prefix}{g[2]} {m}") for m in members)
            break
        else:
            groups.append([dict(names), len(members), len(groups), effect, set(used)])
            lines.extend((effect is not None, f"{prefix}{len(groups) - 1} {m}") for m in members)
    for _, line in sorted(lines, key=lambda x: x[0]):
        print(line)


if __name__ == "__main__":
    main(sys.argv)
