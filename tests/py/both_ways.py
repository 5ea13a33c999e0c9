"""Shared steps of the end-to-end tests that run the same statements with a faster road on and
off (its TORVEL_DISABLE_ switch unset and set) and compare what comes back."""
import math
import warnings


def signed(v):
    """A float as its sign (1.0 or -1.0), so that a comparison tells -0.0 from 0.0."""
    return math.copysign(1.0, v) if isinstance(v, float) else v


def outcome(conn, text, cells):
    """What a statement gives: its error as raised, or its rows with `cells(rows)` beside their
    repr, which keeps what == hides (an int against a float)."""
    try:
        rows = conn.execute(text)
    except Exception as e:  # noqa: BLE001 - the error is compared as it is
        return ("error", type(e).__name__, str(e))
    return ("rows", repr(rows), cells(rows))


def both(conn, monkeypatch, switch, text, cells):
    """The outcome of `text` with `switch` unset, then set; the switch is left unset."""
    monkeypatch.delenv(switch, raising=False)
    fast = outcome(conn, text, cells)
    monkeypatch.setenv(switch, "")
    slow = outcome(conn, text, cells)
    monkeypatch.delenv(switch)
    return fast, slow


def rows_of(conn, monkeypatch, switch, queries):
    """Each query beside its rows, with `switch` set for the while (none when it is None);
    warnings are the same either way and not the point here."""
    with monkeypatch.context() as m:
        if switch:
            m.setenv(switch, "1")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return [(q, conn.execute(q)) for q in queries]


def each_state(conn, changes):
    """Steps the open database through its states: as opened, after each change in turn (pending,
    not saved), and saved; yields the step that led to each."""
    for step in [None] + list(changes) + ["save"]:
        if step == "save":
            conn.save()
        elif step:
            conn.execute(step)
        yield step
