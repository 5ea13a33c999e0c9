"""A Connection released on a thread other than the one that opened it: reported through
sys.unraisablehook and left unreleased, never a crash. Each case runs in a child process, since a
wrong release ends the whole interpreter."""
import json

MESSAGE = "torvel::Connection is unsendable, but is being dropped on another thread"

RELEASES = r'''
import _signal, asyncio, gc, json, signal, sys, threading
from concurrent.futures import ThreadPoolExecutor
import torvel

path = sys.argv[1]
seen = []
sys.unraisablehook = lambda u: seen.append(
    [u.exc_type.__name__, str(u.exc_value), u.object is None, u.err_msg])
counts = {}

def case(name, run):
    before = len(seen)
    run()
    gc.collect()
    counts[name] = len(seen) - before

def thread_pops():
    box = [torvel.open(path)]
    t = threading.Thread(target=lambda: box.pop())
    t.start()
    t.join()

def pool_opens():
    with ThreadPoolExecutor(1) as ex:
        fut = ex.submit(torvel.open, path)
        conn = fut.result()
    del fut
    assert conn.__class__.__name__ == "Connection"
    del conn

def to_thread_opens():
    async def main():
        conn = await asyncio.to_thread(torvel.open, path)
        del conn
    asyncio.run(main())

def to_thread_result():
    # asyncio shows the main task's result in a text form, which the thread check refuses:
    # the call fails, and the connection is then released like any other.
    try:
        asyncio.run(asyncio.to_thread(torvel.open, path))
    except BaseException as e:
        assert "unsendable, but sent to another thread" in str(e)
    else:
        raise AssertionError("the text form was made on the wrong thread")
    # The failure came before asyncio took back its SIGINT handler, which holds the task (the
    # low-level call: the high-level one shows the old handler in a text form too).
    _signal.signal(signal.SIGINT, signal.default_int_handler)

def same_thread():
    conn = torvel.open(path)
    del conn

case("thread_pops", thread_pops)
case("pool_opens", pool_opens)
case("to_thread_opens", to_thread_opens)
case("to_thread_result", to_thread_result)
case("same_thread", same_thread)
# The interpreter goes on working with the same database.
assert torvel.open(path).node_count == 0
print(json.dumps({"counts": counts, "seen": seen}))
'''


def test_release_on_another_thread_is_reported_without_the_object(tmp_path, run_python):
    r = run_python(RELEASES, str(tmp_path / "t.gdb"))
    assert r.returncode == 0, r.stderr
    out = json.loads(r.stdout)
    assert out["counts"] == {"thread_pops": 1, "pool_opens": 1, "to_thread_opens": 1, "to_thread_result": 1,
                             "same_thread": 0}
    # The hook never gets the dying object: holding on to it would bring it back to life.
    assert out["seen"] == [["RuntimeError", MESSAGE, True, None]] * 4


AT_EXIT = r'''
import sys, threading
import torvel

path = sys.argv[1]
if sys.argv[2] == "hook":
    sys.unraisablehook = lambda u: print("hook:", u.exc_value, u.object is None, flush=True)
kept = []
t = threading.Thread(target=lambda: kept.append(torvel.open(path)))
t.start()
t.join()
print("exiting", flush=True)
'''


def test_release_at_interpreter_exit(tmp_path, run_python):
    for hook in ("hook", "default"):
        r = run_python(AT_EXIT, str(tmp_path / "x.gdb"), hook)
        assert r.returncode == 0, (hook, r.returncode, r.stderr)
        assert r.stdout.startswith("exiting\n")
        assert MESSAGE in r.stdout + r.stderr, (hook, r.stdout, r.stderr)
