// The CPython extension module `torvel`, written against the stable ABI (Py_LIMITED_API).
//
// Every entry point runs inside `guarded`, so no C++ exception ever crosses into the
// interpreter: FatalError and any other escaped exception become the module's own fatal-error
// exception (derived from BaseException, not Exception), std::bad_alloc becomes MemoryError
// with a text saying so, and work stopped by a signal handler (util::Interrupted: a statement,
// an import, a save, an index build) leaves the handler's exception.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <bit>
#include <exception>
#include <expected>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "compile.h"
#include "model/graph.h"
#include "parser/grammar.h"
#include "typing/catalog.h"
#include "runtime/ddl.h"
#include "runtime/dm.h"
#include "runtime/engine.h"
#include "runtime/ltj/acquire.h"
#include "runtime/ltj/delta.h"
#include "store/import.h"
#include "store/lazy.h"
#include "typing/simple_type.h"
#include "typing/validate.h"
#include "util/allocator.h"
#include "util/error.h"
#include "util/hash_table.h"
#include "util/interrupt.h"

namespace {

using torvel::store::LazyGraphStore;

// The fatal-error exception type; kept out of the module namespace on purpose.
PyObject* g_fatal_error = nullptr;

constexpr const char* kConnectionFullName = "torvel::Connection";

// ---- Small owned-reference helper ----

class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(std::exchange(r.o_, nullptr)) {}
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { return std::exchange(o_, nullptr); }
  // Holds `o` (owned) instead.
  void reset(PyObject* o) { Py_XDECREF(std::exchange(o_, o)); }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Thrown inside a guarded body once a Python exception is already set.
struct PyErrorSet {};

[[noreturn]] void raise(PyObject* type, const std::string& msg) {
  PyErr_SetString(type, msg.c_str());
  throw PyErrorSet{};
}

PyObject* check(PyObject* o) {
  if (o == nullptr) throw PyErrorSet{};
  return o;
}

template <class F>
PyObject* guarded(F&& body) noexcept {
  try {
    return body();
  } catch (const PyErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    // Python's own MemoryError carries no text; this one says what ran out.
    PyErr_SetString(PyExc_MemoryError, "out of memory: the engine could not allocate what the call needed");
  } catch (const torvel::util::Interrupted&) {
    // The interrupt hook stopped the work; the handler that asked for it set the error.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const torvel::store::ReadError& e) {
    // A damaged record met by a read that has no error channel of its own.
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const torvel::util::FatalError& e) {
    PyErr_SetString(g_fatal_error, e.what());
  } catch (const std::exception& e) {
    PyErr_SetString(g_fatal_error, e.what());
  } catch (...) {
    PyErr_SetString(g_fatal_error, "unknown C++ exception");
  }
  return nullptr;
}

std::string type_name_of(PyObject* o) {
  Ref name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  if (!name) {
    PyErr_Clear();
    return "object";
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (s == nullptr) {
    PyErr_Clear();
    return "object";
  }
  return std::string(s, static_cast<std::size_t>(n));
}

// A path goes to the system as a C string, which would end at a NUL byte and name another
// file: refused as Python's own file functions refuse it.
enum class ArgKind { Text, Path };

// The UTF-8 text of a str argument where the object keeps it: valid while `o` lives.
std::string_view str_view_arg(PyObject* o, const char* name) {
  if (!PyUnicode_Check(o)) {
    raise(PyExc_TypeError, std::string("argument '") + name + "': expected str, got " + type_name_of(o));
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &n);
  if (s == nullptr) throw PyErrorSet{};
  return std::string_view(s, static_cast<std::size_t>(n));
}

std::string str_arg(PyObject* o, const char* name, ArgKind kind = ArgKind::Text) {
  std::string out(str_view_arg(o, name));
  if (kind == ArgKind::Path && out.find('\0') != std::string::npos) raise(PyExc_ValueError, "embedded null byte");
  return out;
}

// Parses exactly `N` required positional-or-keyword str arguments, checked in order.
template <std::size_t N>
std::array<std::string, N> str_args(const char* fname, PyObject* args, PyObject* kwargs,
                                     const std::array<const char*, N>& names,
                                     const std::array<ArgKind, N>& kinds = {}) {
  std::string format(N, 'O');
  format += ":";
  format += fname;
  std::array<PyObject*, N> objs{};
  std::array<char*, N + 1> kwlist{};
  for (std::size_t i = 0; i < N; ++i) kwlist[i] = const_cast<char*>(names[i]);
  kwlist[N] = nullptr;
  int ok = 0;
  if constexpr (N == 1) {
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &objs[0]);
  } else {
    static_assert(N == 2);
    ok = PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), kwlist.data(), &objs[0], &objs[1]);
  }
  if (!ok) throw PyErrorSet{};
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) out[i] = str_arg(objs[i], names[i], kinds[i]);
  return out;
}

PyObject* py_str(std::string_view s) {
  return check(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

void dict_set(PyObject* d, const char* key, PyObject* value) {
  Ref v(value);
  if (PyDict_SetItemString(d, key, v.get()) != 0) throw PyErrorSet{};
}

// ---- Connection ----

// A connection reads the TORVEL_* switches once, when it opens. Tests that run one statement
// with a switch on and off tell the module that they changed the environment
// (Connection._switches_changed()): each connection reads the switches again before its next
// call.
std::uint64_t switches_generation = 0;

struct Connection {
  LazyGraphStore store;
  std::string path;  // the file opened, absolute with symbolic links resolved: the target of save()
  // The triple index of the current graph, shared by the runtimes of later statements: filled
  // by the first statement that walks edges, refreshed with the pending edge changes after every data-modifying
  // statement (or dropped when no refresh is possible), dropped by save(), after which the
  // store reads the saved file.
  torvel::runtime::TripleIndexPtr triple_index;
  // The any-direction index, built by the first query that needs one and kept, refreshed and
  // dropped alongside the main one (whose label ids it shares).
  torvel::runtime::TripleIndexPtr anydir_index;
  // Set while execute runs: a signal handler that the engine's interrupt check runs must not
  // reach the connection in the middle of a statement.
  bool busy = false;
  // The switches_generation its store's switches were read at.
  std::uint64_t switches_read_at = 0;
};

struct ConnectionObject {
  PyObject_HEAD
  Connection* conn;             // owned; leaked on purpose when dropped on a foreign thread
  unsigned long owner_thread;   // PyThread_get_thread_ident() of the creating thread
};

PyTypeObject* g_connection_type = nullptr;

Connection& connection_of(PyObject* self) {
  auto* obj = reinterpret_cast<ConnectionObject*>(self);
  if (obj->owner_thread != PyThread_get_thread_ident()) {
    raise(g_fatal_error, std::string(kConnectionFullName) + " is unsendable, but sent to another thread");
  }
  if (obj->conn->busy) raise(PyExc_RuntimeError, "the connection is in the middle of a statement");
  Connection& c = *obj->conn;
  if (c.switches_read_at != switches_generation) {
    c.store.reread_switches();
    c.switches_read_at = switches_generation;
  }
  return c;
}

// The engine's interrupt check (util/interrupt.h), made at its polling points with the
// interpreter lock held: runs the signal handlers due, and stops the work when one raised
// (KeyboardInterrupt for Ctrl-C), its exception set.
bool interrupt_requested() { return PyErr_CheckSignals() != 0; }

PyObject* connection_new(PyTypeObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_TypeError, "No constructor defined for Connection");
  return nullptr;
}

void connection_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ConnectionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  if (obj->conn != nullptr) {
    if (obj->owner_thread == PyThread_get_thread_ident()) {
      delete obj->conn;
    } else {
      // The store is not ours to touch from this thread: report and leak it. The report names
      // no object: the hook would get a new reference to this one, already being destroyed, and
      // releasing it would destroy it a second time.
      PyObject *et, *ev, *tb;
      PyErr_Fetch(&et, &ev, &tb);
      PyErr_SetString(PyExc_RuntimeError,
                      (std::string(kConnectionFullName) + " is unsendable, but is being dropped on another thread")
                          .c_str());
      PyErr_WriteUnraisable(nullptr);
      PyErr_Restore(et, ev, tb);
    }
    obj->conn = nullptr;
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* make_connection(std::unique_ptr<Connection> conn) {
  auto* obj = reinterpret_cast<ConnectionObject*>(
      check(reinterpret_cast<allocfunc>(PyType_GetSlot(g_connection_type, Py_tp_alloc))(g_connection_type, 0)));
  obj->conn = conn.release();
  obj->owner_thread = PyThread_get_thread_ident();
  return reinterpret_cast<PyObject*>(obj);
}

PyObject* connection_save(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    Connection& c = connection_of(self);
    c.triple_index.reset();
    c.anydir_index.reset();
    auto r = c.store.save(c.path);
    if (!r) raise(PyExc_RuntimeError, "save: " + r.error().message);
    Py_RETURN_NONE;
  });
}

PyObject* torvel_switches_changed(PyObject*, PyObject*) {
  ++switches_generation;
  Py_RETURN_NONE;
}

PyObject* graph_types_list(const Connection& c) {
  const auto borrowed = c.store.catalog();
  const auto& catalog = *borrowed;
  Ref list(check(PyList_New(0)));
  for (const auto& [name, active] : catalog.list()) {
    Ref d(check(PyDict_New()));
    dict_set(d.get(), "name", py_str(name));
    dict_set(d.get(), "active", check(PyBool_FromLong(active)));
    const auto* schema = catalog.find(name);
    const std::size_t nodes = schema ? schema->nodes().size() : 0;
    const std::size_t edges = schema ? schema->edges().size() : 0;
    dict_set(d.get(), "nodes", check(PyLong_FromSize_t(nodes)));
    dict_set(d.get(), "edges", check(PyLong_FromSize_t(edges)));
    if (PyList_Append(list.get(), d.get()) != 0) throw PyErrorSet{};
  }
  return list.release();
}

PyObject* connection_graph_types(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* { return graph_types_list(connection_of(self)); });
}

PyObject* sorted_str_list(const std::set<std::string>& names) {
  Ref list(check(PyList_New(0)));
  for (const auto& n : names) {
    Ref s(py_str(n));
    if (PyList_Append(list.get(), s.get()) != 0) throw PyErrorSet{};
  }
  return list.release();
}

PyObject* connection_schema(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    const Connection& c = connection_of(self);
    const auto& store = c.store;
    // By base id on purpose: elements created since open are not counted, deleted ones still are.
    std::set<std::string> node_labels, edge_labels;
    const std::uint32_t n = store.node_count(), m = store.edge_count();
    for (std::uint32_t i = 0; i < n; ++i) {
      const auto labels = store.node_labels(i);
      for (std::string_view l : labels) node_labels.emplace(l);
    }
    for (std::uint32_t i = 0; i < m; ++i) {
      const auto labels = store.edge_labels(i);
      for (std::string_view l : labels) edge_labels.emplace(l);
    }
    Ref d(check(PyDict_New()));
    dict_set(d.get(), "node_labels", sorted_str_list(node_labels));
    dict_set(d.get(), "edge_labels", sorted_str_list(edge_labels));
    dict_set(d.get(), "node_count", check(PyLong_FromUnsignedLong(n)));
    dict_set(d.get(), "edge_count", check(PyLong_FromUnsignedLong(m)));
    return d.release();
  });
}

PyObject* connection_node_count(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyLong_FromUnsignedLong(connection_of(self).store.node_count()); });
}

PyObject* connection_edge_count(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return PyLong_FromUnsignedLong(connection_of(self).store.edge_count()); });
}

PyObject* connection_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    const Connection& c = connection_of(self);
    const std::string s = "<torvel.Connection nodes=" + std::to_string(c.store.node_count()) +
                          " edges=" + std::to_string(c.store.edge_count()) + ">";
    return py_str(s);
  });
}


// ---- Conversion of results ----

using torvel::model::Value;
using torvel::model::ValueKind;
using torvel::runtime::Binding;
using torvel::runtime::BindingKind;

// The dict keys and constant texts of one conversion, created once per statement that
// converts an element or a path (a projection of plain values needs none of them).
struct PyTexts {
  Ref kind{check(PyUnicode_InternFromString("kind"))};
  Ref id{check(PyUnicode_InternFromString("id"))};
  Ref labels{check(PyUnicode_InternFromString("labels"))};
  Ref props{check(PyUnicode_InternFromString("props"))};
  Ref node{check(PyUnicode_InternFromString("node"))};
  Ref edge{check(PyUnicode_InternFromString("edge"))};
  Ref paths{check(PyUnicode_InternFromString("_paths"))};
};

// Lists of rows whose conversion a signal stopped, released a slice at a time once the call has
// returned. Freeing millions of rows takes seconds, which would come between Ctrl-C and the
// KeyboardInterrupt; from the interpreter's pending calls, each slice a couple of milliseconds,
// the rows go while the program goes on. Touched with the GIL held only.
// The cyclic collector stays paused until they are gone where the conversion had paused it:
// running, it would walk every row still queued, seconds of it, at the first allocation.
std::vector<PyObject*> g_release_queue;
bool g_release_scheduled = false;
bool g_release_resumes_collector = false;
constexpr Py_ssize_t kRowsPerReleasedSlice = 2048;

// The queue is empty: the collector runs again where a conversion left it paused.
void releases_done() {
  if (g_release_resumes_collector) PyGC_Enable();
  g_release_resumes_collector = false;
}

int release_slice(void*) {
  g_release_scheduled = false;
  if (g_release_queue.empty()) {
    releases_done();
    return 0;
  }
  PyObject* list = g_release_queue.back();
  const Py_ssize_t n = PyList_Size(list);
  const Py_ssize_t cut = n > kRowsPerReleasedSlice ? n - kRowsPerReleasedSlice : 0;
  if (PyList_SetSlice(list, cut, n, nullptr) != 0) PyErr_Clear();
  if (cut == 0) {
    g_release_queue.pop_back();
    Py_DECREF(list);
  }
  if (!g_release_queue.empty()) {
    g_release_scheduled = Py_AddPendingCall(&release_slice, nullptr) == 0;
    // With the interpreter's queue full, the rest goes now.
    if (!g_release_scheduled) {
      for (PyObject* o : g_release_queue) Py_DECREF(o);
      g_release_queue.clear();
    }
  }
  if (g_release_queue.empty()) releases_done();
  return 0;
}

// Hands `list` (owned) to the pending releases, or releases it now where none can be scheduled.
void release_later(PyObject* list) {
  try {
    g_release_queue.push_back(list);
  } catch (const std::bad_alloc&) {
    Py_DECREF(list);
    return;
  }
  if (!g_release_scheduled) g_release_scheduled = Py_AddPendingCall(&release_slice, nullptr) == 0;
  if (!g_release_scheduled) {
    g_release_queue.pop_back();
    Py_DECREF(list);
    if (g_release_queue.empty()) releases_done();
  }
}

// Turns one result into Python objects. An element met again in the same result is not read
// from the store again: its dict is a copy of the first one's (fresh dicts and list, the same
// immutable keys and values). Key and label texts are made once per result.
class Converter {
 public:
  explicit Converter(const LazyGraphStore& store) : store_(store) {}

  PyObject* value(const Value& v) {
    switch (v.kind()) {
      case ValueKind::Null: Py_RETURN_NONE;
      case ValueKind::Int: return check(PyLong_FromLongLong(v.as_int()));
      case ValueKind::Float: return check(PyFloat_FromDouble(v.as_float()));
      case ValueKind::Str: return py_str(v.as_str());
      case ValueKind::Bool: return check(PyBool_FromLong(v.as_bool()));
      case ValueKind::List: return list_of(v.as_list());
      case ValueKind::Record: {
        Ref d(check(PyDict_New()));
        for (const auto& [k, x] : v.as_record()) set_item(d.get(), text(k), value(x));
        return d.release();
      }
      case ValueKind::Node: return element(false, v.get_if<torvel::model::NodeRef>()->id);
      case ValueKind::Edge: return element(true, v.get_if<torvel::model::EdgeRef>()->id);
      case ValueKind::Path: return list_of(v.get_if<torvel::model::PathVals>()->items);
      case ValueKind::Date: return py_str(torvel::model::format_date(v.get_if<torvel::model::Date>()->days));
      case ValueKind::LocalDatetime:
        return py_str(torvel::model::format_datetime(v.get_if<torvel::model::LocalDatetime>()->ms));
    }
    Py_RETURN_NONE;
  }

  PyObject* path_value(const torvel::model::PathValue& p) {
    using torvel::model::PathValueKind;
    switch (p.kind) {
      case PathValueKind::Node: return element(false, p.id);
      case PathValueKind::DirectedEdge:
      case PathValueKind::UndirectedEdge: return element(true, p.id);
      case PathValueKind::Null: Py_RETURN_NONE;
      case PathValueKind::List:
      case PathValueKind::Path: {
        Ref list(check(PyList_New(static_cast<Py_ssize_t>(p.items.size()))));
        for (std::size_t i = 0; i < p.items.size(); ++i) {
          PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), path_value(p.items[i]));
        }
        return list.release();
      }
    }
    Py_RETURN_NONE;
  }

  PyObject* binding(Binding b) {
    switch (b.kind) {
      case BindingKind::Node: return element(false, b.id);
      case BindingKind::DirectedEdge:
      case BindingKind::UndirectedEdge: return element(true, b.id);
      default: Py_RETURN_NONE;
    }
  }

  // A node or edge as {kind, id, labels, props}: read from the store the first time the
  // result holds it, a copy of that first dict after.
  PyObject* element(bool edge, std::uint32_t id) {
    auto& seen = edge ? edges_ : nodes_;
    if (auto it = seen.find(id); it != seen.end()) {
      if (!it->second.given) {
        it->second.given = true;
        return Py_NewRef(it->second.dict.get());
      }
      return copy_element(it->second);
    }
    Ref d(check(PyDict_New()));
    set_item(d.get(), texts().kind.get(), Py_NewRef(edge ? texts().edge.get() : texts().node.get()));
    set_item(d.get(), texts().id.get(), check(PyLong_FromUnsignedLong(id)));
    if (edge) {
      store_.edge_label_names(id, labels_);
    } else {
      store_.node_label_names(id, labels_);
    }
    Ref labels(check(PyList_New(static_cast<Py_ssize_t>(labels_.size()))));
    for (std::size_t i = 0; i < labels_.size(); ++i) {
      PyList_SetItem(labels.get(), static_cast<Py_ssize_t>(i), Py_NewRef(text(labels_[i])));
    }
    PyObject* labels_list = labels.get();
    set_item(d.get(), texts().labels.get(), labels.release());
    const torvel::model::PropertyMap props = edge ? store_.edge_props(id) : store_.node_props(id);
    Ref p(check(PyDict_New()));
    // By name, bytewise: the map's own order is its hash table's, which differs between two
    // tables holding the same properties (two connections, a record read again).
    prop_order_.clear();
    for (const auto& entry : props) prop_order_.push_back(&entry);
    std::sort(prop_order_.begin(), prop_order_.end(), [](const auto* x, const auto* y) { return x->first < y->first; });
    // A copy shares the values: only where none of them can be changed in place.
    bool shareable = true;
    for (const auto* entry : prop_order_) {
      shareable &= immutable(entry->second);
      set_item(p.get(), text(entry->first), value(entry->second));
    }
    PyObject* props_dict = p.get();
    set_item(d.get(), texts().props.get(), p.release());
    if (shareable) seen.emplace(id, Seen{Ref(Py_NewRef(d.get())), labels_list, props_dict});
    return d.release();
  }

  PyTexts& texts() {
    if (!texts_) texts_.emplace();
    return *texts_;
  }

  // Reads the elements in v that have not been met yet, in the order value(v) would, and keeps
  // their dicts for value() to give out. A pass of it in row order reads the store in the order
  // the rows would, so that the conversion after it may take the rows in any order and still
  // stop on the same damaged record.
  void prepare(const Value& v) {
    switch (v.kind()) {
      case ValueKind::List:
        for (const Value& x : v.as_list()) prepare(x);
        return;
      case ValueKind::Record:
        for (const auto& [k, x] : v.as_record()) prepare(x);
        return;
      case ValueKind::Path:
        for (const Value& x : v.get_if<torvel::model::PathVals>()->items) prepare(x);
        return;
      default: break;
    }
    const auto* node = v.get_if<torvel::model::NodeRef>();
    const auto* edge = v.get_if<torvel::model::EdgeRef>();
    if (node == nullptr && edge == nullptr) return;
    const bool is_edge = edge != nullptr;
    const std::uint32_t id = is_edge ? edge->id : node->id;
    auto& seen = is_edge ? edges_ : nodes_;
    if (seen.contains(id) || !prepared_.insert(std::uint64_t{id} * 2 + (is_edge ? 1 : 0)).second) return;
    Ref d(element(is_edge, id));
    // An element whose values may change in place is not kept; it is read again when converted.
    if (auto it = seen.find(id); it != seen.end()) it->second.given = false;
  }

  // Hands the dicts kept for elements to the pending releases (release_later), emptying the
  // maps: after a signal stopped the conversion, dropping a million of them here would come
  // before the KeyboardInterrupt. The error set meanwhile is kept.
  void release_kept_later() {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(nodes_.size() + edges_.size()));
    if (list != nullptr) {
      Py_ssize_t i = 0;
      for (auto* seen : {&nodes_, &edges_}) {
        for (auto& [id, s] : *seen) PyList_SetItem(list, i++, s.dict.release());
        seen->clear();
      }
      release_later(list);
    } else {
      PyErr_Clear();
    }
    PyErr_Restore(type, value, trace);
  }

  // Sets d[key] = v, taking the reference to v.
  static void set_item(PyObject* d, PyObject* key, PyObject* v) {
    Ref owned(v);
    if (PyDict_SetItem(d, key, owned.get()) != 0) throw PyErrorSet{};
  }

 private:
  PyObject* list_of(const torvel::model::ValueList& items) {
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value(items[i]));
    }
    return list.release();
  }

  // The first dict made for an element, held until the result is converted (nothing changes
  // it meanwhile), with its labels list and props dict.
  struct Seen {
    Ref dict;
    PyObject* labels;    // borrowed from dict
    PyObject* props;     // borrowed from dict
    bool given = true;   // dict itself is in the result (else read ahead by prepare)
  };

  // Python values of these kinds cannot change: a copy may share them.
  static bool immutable(const Value& v) {
    switch (v.kind()) {
      case ValueKind::List:
      case ValueKind::Record:
      case ValueKind::Path: return false;
      default: return true;
    }
  }

  PyObject* copy_element(const Seen& s) {
    Ref d(check(PyDict_Copy(s.dict.get())));
    set_item(d.get(), texts().labels.get(), check(PyList_GetSlice(s.labels, 0, PyList_Size(s.labels))));
    set_item(d.get(), texts().props.get(), check(PyDict_Copy(s.props)));
    return d.release();
  }

  // The str of a key or label text, made once per result (borrowed).
  PyObject* text(std::string_view t) {
    auto it = texts_by_value_.find(t);
    if (it == texts_by_value_.end()) it = texts_by_value_.emplace(std::string(t), Ref(py_str(t))).first;
    return it->second.get();
  }

  const LazyGraphStore& store_;
  std::optional<PyTexts> texts_;           // made at the first use
  std::vector<std::string_view> labels_;  // label names of the element being converted
  std::vector<const torvel::model::PropertyMap::value_type*> prop_order_;  // its properties, by name
  torvel::util::FlatHashMap<std::uint32_t, Seen> nodes_, edges_;
  torvel::util::FlatHashSet<std::uint64_t> prepared_;  // elements read by prepare: id * 2 + (edge)
  torvel::model::TextMap<Ref> texts_by_value_;
};

// The column names of a projection: the alias, else a returned variable's name, else col{i}.
std::vector<std::string> column_names(const torvel::syntax::Query& q) {
  std::vector<std::string> names;
  if (!q.returns) return names;
  for (std::size_t i = 0; i < q.returns->size(); ++i) {
    const auto& item = (*q.returns)[i];
    if (item.alias) {
      names.push_back(*item.alias);
    } else if (const auto* v = item.expr.get_if<torvel::syntax::Expr::Var>()) {
      names.push_back(v->name);
    } else {
      names.push_back("col" + std::to_string(i));
    }
  }
  return names;
}

// The cyclic collector paused for a scope, as it was found after. A large result adds millions
// of containers, none of them in a cycle; left running, the collector would walk the growing
// result again and again while it is built.
class CollectorPause {
 public:
  CollectorPause() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

  // Leaves the collector to the pending releases (release_later), which resume it once the rows
  // they hold are gone. REQUIRES: called after the rows were handed to them.
  void hand_to_releases() {
    if (!was_enabled_) return;
    was_enabled_ = false;
    if (g_release_queue.empty()) {
      PyGC_Enable();
    } else {
      g_release_resumes_collector = true;
    }
  }

 private:
  bool was_enabled_;
};

// The order in which to convert a large projection's rows: grouped by the element of the first
// column that holds one (stable within a group), so that the copies of one element's dict are
// made one after another while that dict is in cache. In row order, a result naming 100k nodes
// ten times each at random missed the cache for nearly every copy. The list keeps the row order.
// TORVEL_DISABLE_ROWS_BY_ELEMENT converts in row order.
struct ConversionOrder {
  std::vector<std::uint32_t> rows;  // empty: row order
  // Each row's element in that column (id + 1, 0 for none) and whether it is an edge; where every
  // row is that one column, an element or null, the rows need not be read again.
  bool elements_only = false;
  std::vector<std::uint32_t> key;
  std::vector<bool> edge;
};

ConversionOrder conversion_order(const std::vector<torvel::runtime::ProjectedRow>& rows,
                                 const torvel::util::Switches& switches) {
  constexpr std::size_t kMinRows = 4096;
  ConversionOrder out;
  if (rows.size() < kMinRows || rows.size() >= std::numeric_limits<std::uint32_t>::max() ||
      switches.on(torvel::util::Switch::DisableRowsByElement)) {
    return out;
  }
  const auto element_of = [](const Value& v) -> std::optional<std::uint64_t> {
    if (const auto* n = v.get_if<torvel::model::NodeRef>()) return n->id;
    if (const auto* e = v.get_if<torvel::model::EdgeRef>()) return e->id;
    return std::nullopt;
  };
  // The first column of the first row that holds an element (a row may hold null there).
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  std::size_t column = kNone;
  for (std::size_t i = 0; i < rows.size() && column == kNone; ++i) {
    for (std::size_t j = 0; j < rows[i].size() && column == kNone; ++j) {
      if (element_of(rows[i][j])) column = j;
    }
  }
  if (column == kNone) return out;
  // Key 0 for a row without an element there, else id + 1 (a node and an edge of the same id
  // share a key: the order only has to gather equal elements).
  std::uint64_t top = 0;
  bool elements_only = true;
  out.key.resize(rows.size());
  out.edge.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    std::optional<std::uint64_t> id;
    if (column < row.size()) {
      id = element_of(row[column]);
      out.edge[i] = row[column].kind() == ValueKind::Edge;
    }
    const std::uint64_t k = id ? *id + 1 : 0;
    if (k >= std::numeric_limits<std::uint32_t>::max()) return ConversionOrder{};
    out.key[i] = static_cast<std::uint32_t>(k);
    top = std::max(top, k);
    elements_only = elements_only && row.size() == 1 && (id || row[0].kind() == ValueKind::Null);
  }
  // A count per key: not worth it over keys far sparser than the rows.
  if (top > 16 * std::uint64_t{rows.size()}) return ConversionOrder{};
  std::vector<std::uint32_t> start(top + 2, 0);
  for (const std::uint32_t k : out.key) ++start[k + 1];
  for (std::size_t k = 1; k < start.size(); ++k) start[k] += start[k - 1];
  out.rows.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out.rows[start[out.key[i]]++] = static_cast<std::uint32_t>(i);
  out.elements_only = elements_only;
  return out;
}

// Rows converted between two looks at pending signals (Ctrl-C): a row may read each of its
// elements from the file, tens of microseconds apiece, where a look costs nanoseconds.
constexpr std::size_t kRowsBetweenSignalChecks = 64;

// Ends a conversion that a signal stopped: the partial result and the converter's kept dicts
// go to the pending releases.
[[noreturn]] void stopped_by_signal(Ref& list, Converter& conv, CollectorPause& pause) {
  release_later(list.release());
  conv.release_kept_later();
  pause.hand_to_releases();
  throw PyErrorSet{};
}

// The Python value of a flat row's cell.
PyObject* cell_to_py(const torvel::runtime::ProjectedTable& table, const torvel::runtime::ProjectedCell& c,
                     Converter& conv) {
  using Kind = torvel::runtime::ProjectedCell::Kind;
  switch (c.kind) {
    case Kind::Null: return Py_NewRef(Py_None);
    case Kind::Int: return check(PyLong_FromLongLong(static_cast<long long>(c.word)));
    case Kind::Float: return check(PyFloat_FromDouble(std::bit_cast<double>(c.word)));
    case Kind::Bool: return check(PyBool_FromLong(c.word != 0 ? 1 : 0));
    case Kind::Text:
      return check(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(c.word), static_cast<Py_ssize_t>(c.size)));
    case Kind::Node: return conv.element(false, static_cast<std::uint32_t>(c.word));
    case Kind::Edge: return conv.element(true, static_cast<std::uint32_t>(c.word));
    case Kind::Other: return conv.value(table.other(c));
  }
  Py_RETURN_NONE;
}

// The str of each stored text of a column, made once per conversion: a text that a column holds
// on many rows out of order (a city per person) is one object. A column whose texts seldom
// repeat (a name per person) stops looking them up after a while.
class StoredTexts {
 public:
  StoredTexts() = default;
  StoredTexts(const StoredTexts&) = delete;
  StoredTexts& operator=(const StoredTexts&) = delete;
  ~StoredTexts() {
    for (const auto& [at, o] : made_) Py_DECREF(o);
  }

  // A new reference to the str of text cell `c`.
  PyObject* get(const torvel::runtime::ProjectedCell& c) {
    if (off_) return make(c);
    if (const auto it = made_.find(c.word); it != made_.end()) {
      ++hits_;
      return Py_NewRef(it->second);
    }
    Ref o(make(c));
    made_.emplace(c.word, o.get());
    Py_INCREF(o.get());  // the map's
    if (made_.size() == kTried && hits_ < kTried) {
      // Fewer lookups found a text than missed it: the rest of the column is made text by text.
      off_ = true;
      for (const auto& [at, kept] : made_) Py_DECREF(kept);
      made_.clear();
    }
    return o.release();
  }

 private:
  static constexpr std::size_t kTried = 2048;

  static PyObject* make(const torvel::runtime::ProjectedCell& c) {
    return check(PyUnicode_FromStringAndSize(reinterpret_cast<const char*>(c.word), static_cast<Py_ssize_t>(c.size)));
  }

  torvel::util::FlatHashMap<std::uint64_t, PyObject*> made_;  // by the text's address
  std::size_t hits_ = 0;
  bool off_ = false;
};

// The Python rows of a flat projection: a dict per row made from its cells, keys in column
// order (a repeated name keeps its first place and its last value). The table's blocks are freed
// as their rows are converted. A plain value that a column repeats from the row before (the
// first node's property over the rows of its edges) is the same Python object, and so is a
// stored text that a column repeats anywhere: an int, a float or a str cannot change, and one
// object serves for many rows.
PyObject* table_to_py(torvel::runtime::ProjectedTable& table, const std::vector<Ref>& keys, Converter& conv,
                      CollectorPause& pause) {
  using torvel::runtime::ProjectedCell;
  const std::size_t n = table.size();
  const std::size_t w = table.width();
  std::vector<ProjectedCell> last(w);
  std::vector<Ref> last_made(w);
  std::vector<StoredTexts> texts(w);
  // Each row's dict a copy of one holding the keys, its values then replaced: a copy clones the
  // key table in one piece, where inserting builds it key by key.
  Ref shape(check(PyDict_New()));
  for (std::size_t j = 0; j < w; ++j) Converter::set_item(shape.get(), keys[j].get(), Py_NewRef(Py_None));
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    if (i % kRowsBetweenSignalChecks == 0) {
      if (PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
      table.release_before(i);
    }
    const std::span<const ProjectedCell> row = table.row(i);
    Ref d(check(PyDict_Copy(shape.get())));
    for (std::size_t j = 0; j < w; ++j) {
      const ProjectedCell& c = row[j];
      PyObject* v;
      if (last_made[j] && c.kind == last[j].kind && c.word == last[j].word && c.size == last[j].size) {
        v = Py_NewRef(last_made[j].get());
      } else {
        v = c.kind == ProjectedCell::Kind::Text ? texts[j].get(c) : cell_to_py(table, c, conv);
        const bool shared = c.kind == ProjectedCell::Kind::Int || c.kind == ProjectedCell::Kind::Float ||
                            c.kind == ProjectedCell::Kind::Text;
        last[j] = c;
        last_made[j].reset(shared ? Py_NewRef(v) : nullptr);
      }
      Converter::set_item(d.get(), keys[j].get(), v);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  if (PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
  return list.release();
}

// The Python rows of `out`, whose projected rows are released as they are converted.
PyObject* output_to_py(const LazyGraphStore& store, torvel::runtime::QueryOutput& out,
                       const torvel::syntax::Query& q) {
  CollectorPause pause;
  Converter conv(store);
  if (out.kind == torvel::runtime::QueryOutput::Kind::Projected) {
    std::vector<Ref> keys;
    for (const std::string& n : column_names(q)) keys.emplace_back(py_str(n));
    if (out.flat) {
      for (std::size_t j = keys.size(); j < out.table.width(); ++j) keys.emplace_back(py_str("col" + std::to_string(j)));
      // Rows of elements are ordered by element for their conversion, which reads them as values.
      if (!out.table.has_elements()) return table_to_py(out.table, keys, conv, pause);
      out.projected = out.table.take_rows();
    }
    const std::size_t width = out.projected.empty() ? 0 : out.projected.front().size();
    for (std::size_t j = keys.size(); j < width; ++j) keys.emplace_back(py_str("col" + std::to_string(j)));
    Ref list(check(PyList_New(static_cast<Py_ssize_t>(out.projected.size()))));
    const ConversionOrder order = conversion_order(out.projected, store.switches());
    if (!order.rows.empty()) {
      // The store read in row order first (see Converter::prepare).
      for (std::size_t i = 0; i < out.projected.size(); ++i) {
        if (i % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
        for (const Value& v : out.projected[i]) conv.prepare(v);
        if (order.elements_only) torvel::runtime::ProjectedRow().swap(out.projected[i]);
      }
    }
    for (std::size_t n = 0; n < out.projected.size(); ++n) {
      if (n % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
      const std::size_t i = order.rows.empty() ? n : order.rows[n];
      Ref d(check(PyDict_New()));
      if (order.elements_only) {
        const std::uint32_t k = order.key[i];
        Converter::set_item(d.get(), keys[0].get(), k == 0 ? Py_NewRef(Py_None) : conv.element(order.edge[i], k - 1));
      } else {
        const auto& row = out.projected[i];
        for (std::size_t j = 0; j < row.size(); ++j) {
          if (j >= keys.size()) keys.emplace_back(py_str("col" + std::to_string(j)));
          Converter::set_item(d.get(), keys[j].get(), conv.value(row[j]));
        }
        // The rows in both forms would be held at once otherwise.
        torvel::runtime::ProjectedRow().swap(out.projected[i]);
      }
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
    }
    // A signal of the last rows' time would otherwise drop the whole result on the way out.
    if (PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
    return list.release();
  }
  std::vector<Ref> names;
  for (std::size_t s = 0; s < out.vars.size(); ++s) names.emplace_back(py_str(out.vars.name(static_cast<torvel::runtime::Slot>(s))));
  Ref list(check(PyList_New(static_cast<Py_ssize_t>(out.rows.size()))));
  for (std::size_t i = 0; i < out.rows.size(); ++i) {
    if (i % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
    const auto& row = out.rows[i];
    Ref d(check(PyDict_New()));
    Ref paths(check(PyList_New(static_cast<Py_ssize_t>(row.path_count()))));
    for (std::size_t p = 0; p < row.path_count(); ++p) {
      const auto path = row.path(p);
      Ref items(check(PyList_New(static_cast<Py_ssize_t>(path.size()))));
      for (std::size_t k = 0; k < path.size(); ++k) {
        PyList_SetItem(items.get(), static_cast<Py_ssize_t>(k), conv.binding(path[k]));
      }
      PyList_SetItem(paths.get(), static_cast<Py_ssize_t>(p), items.release());
    }
    Converter::set_item(d.get(), conv.texts().paths.get(), paths.release());
    // Element bindings by slot, which is the order the variables first appear in the query.
    const auto& a = row.assignment();
    for (torvel::runtime::Slot s = 0; s < a.width() && s < names.size(); ++s) {
      const BindingKind k = a.kind(s);
      if (k == BindingKind::Unbound) continue;
      PyObject* v = k == BindingKind::List || k == BindingKind::Path ? conv.path_value(a.heavy(s)) : conv.binding(a.binding(s));
      Converter::set_item(d.get(), names[s].get(), v);
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), d.release());
  }
  if (PyErr_CheckSignals() != 0) stopped_by_signal(list, conv, pause);
  return list.release();
}

// ---- Connection.execute: the statement dispatcher ----

// `limit`: an int, or anything the interpreter takes as an index, in 0 .. 2^64 - 1.
std::uint64_t limit_arg(PyObject* o) {
  Ref index(check(PyNumber_Index(o)));
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrorSet{};
  return v;
}

// Passes each warning (of a compile, of an import) to warnings.warn, in order; an exception it
// raises stops here.
void issue_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  Ref module(check(PyImport_ImportModule("warnings")));
  Ref warn(check(PyObject_GetAttrString(module.get(), "warn")));
  for (const std::string& w : warnings) {
    Ref text(py_str(w));
    Ref result(PyObject_CallFunctionObjArgs(warn.get(), text.get(), nullptr));
    if (!result) {
      if (!PyErr_Occurred()) {
        PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
      }
      throw PyErrorSet{};
    }
  }
}

// What a query's runtime acquired stays with the connection for the statements after it, also
// when the query stopped on an error: a query changes no data, so the indexes still fit.
void keep_indexes(Connection& c, const torvel::runtime::Runtime& rt) {
  if (!c.triple_index) c.triple_index = rt.held_triple_index();
  if (!c.anydir_index) c.anydir_index = rt.held_anydir_index();
}

// `parsed`: the statement's query as the dispatcher parsed it, compiled without parsing again.
PyObject* exec_query(Connection& c, torvel::syntax::Query parsed, std::uint64_t limit) {
  const torvel::typing::Schema schema = c.store.active_schema();
  auto compiled = torvel::compile_parsed_query_with_diagnostics(std::move(parsed), schema, c.store.switches());
  if (!compiled) raise(PyExc_ValueError, compiled.error().message());
  issue_warnings(compiled->warnings);
  if (compiled->statically_empty) return check(PyList_New(0));
  // The connection's index is kept in step with the overlay. The first query that walks edges
  // fills it (from the sidecar, or by a build that writes the sidecar): a lookup of nodes alone
  // neither reads nor checks the sidecar. While TORVEL_TRACE_OPEN is set, or under
  // TORVEL_DISABLE_DEFERRED_TRIPLE_INDEX, the first query fills it before it runs, so that the
  // sidecar's trace lines come where they always came.
  if (!c.triple_index && (c.store.switches().on(torvel::util::Switch::TraceOpen) ||
                          c.store.switches().on(torvel::util::Switch::DisableDeferredTripleIndex))) {
    c.triple_index = torvel::runtime::Runtime(c.store).triple_index();
  }
  torvel::runtime::Runtime rt(c.store, c.triple_index);
  rt.set_anydir_index(c.anydir_index);
  rt.keep_projection_flat(true);
  torvel::runtime::QueryOutput out;
  try {
    out = rt.run_query(compiled->query, limit);
  } catch (const torvel::runtime::UnsupportedFeature& e) {
    keep_indexes(c, rt);
    raise(PyExc_ValueError, e.what());
  } catch (...) {
    keep_indexes(c, rt);
    throw;
  }
  keep_indexes(c, rt);
  return output_to_py(c.store, out, compiled->query);
}

// ---- Data modification ----

// The connection's indexes after a data-modifying statement: the pending edge changes laid
// over them, or none when they cannot be (the next statement builds afresh).
void refresh_index(Connection& c) {
  torvel::runtime::ltj::delta::refresh_pair(c.triple_index, c.anydir_index, c.store, c.store.switches());
}

PyObject* exec_dm(Connection& c, const torvel::syntax::DmStatement& statement) {
  std::expected<torvel::CompiledDm, std::string> compiled = torvel::compile_dm_statement(statement, c.store.switches());
  if (!compiled) raise(PyExc_ValueError, compiled.error());
  std::expected<torvel::runtime::DmExecution, std::string> result;
  try {
    result = torvel::runtime::execute_dm(c.store, *compiled, {c.triple_index, c.anydir_index});
  } catch (...) {
    // The overlay is back where the statement found it; the index is recomputed against it
    // all the same, so that it never holds an edge the store does not.
    c.triple_index.reset();
    c.anydir_index.reset();
    throw;
  }
  // What the statement acquired or built stays with the connection, as after a query. After a
  // failure the connection's own are kept (one built mid-statement may hold edges the rollback
  // took away), and the refresh is taken against the overlay as the rollback left it.
  if (result) {
    c.triple_index = std::move(result->indexes.main);
    c.anydir_index = std::move(result->indexes.anydir);
  }
  refresh_index(c);
  if (!result) raise(PyExc_ValueError, result.error());
  const torvel::runtime::DmExecution& r = *result;
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "nodes_inserted", check(PyLong_FromUnsignedLongLong(r.nodes_inserted)));
  dict_set(d.get(), "edges_inserted", check(PyLong_FromUnsignedLongLong(r.edges_inserted)));
  dict_set(d.get(), "nodes_deleted", check(PyLong_FromUnsignedLongLong(r.nodes_deleted)));
  dict_set(d.get(), "edges_deleted", check(PyLong_FromUnsignedLongLong(r.edges_deleted)));
  dict_set(d.get(), "nodes_modified", check(PyLong_FromUnsignedLongLong(r.nodes_modified)));
  dict_set(d.get(), "edges_modified", check(PyLong_FromUnsignedLongLong(r.edges_modified)));
  dict_set(d.get(), "rows", check(PyLong_FromSize_t(r.rows.size())));
  return d.release();
}

// ---- Graph-type and index statements ----

PyObject* py_size(std::size_t n) { return check(PyLong_FromSize_t(n)); }

PyObject* ddl_response(const std::string& message) {
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "ok", Py_NewRef(Py_True));
  dict_set(d.get(), "kind", py_str("ddl"));
  dict_set(d.get(), "message", py_str(message));
  return d.release();
}

PyObject* validation_to_py(const torvel::typing::ValidationStatus& v) {
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "nodes_checked", check(PyLong_FromUnsignedLong(v.against_node_count)));
  dict_set(d.get(), "edges_checked", check(PyLong_FromUnsignedLong(v.against_edge_count)));
  dict_set(d.get(), "violations", check(PyLong_FromUnsignedLong(v.violations)));
  dict_set(d.get(), "validated_at_unix", check(PyLong_FromUnsignedLongLong(v.validated_at_unix)));
  return d.release();
}

// The sizes, listing and last validation of a stored graph type, after the keys that name it.
void graph_type_details(PyObject* d, const torvel::runtime::GraphTypeSummary& s) {
  dict_set(d, "nodes", py_size(s.nodes));
  dict_set(d, "edges", py_size(s.edges));
  dict_set(d, "formatted", py_str(s.formatted));
  if (s.validation) dict_set(d, "validation", validation_to_py(*s.validation));
}

template <class T>
T ddl_value(torvel::runtime::DdlResult<T> r) {
  if (!r) {
    const bool refused = r.error().kind == torvel::runtime::DdlError::Kind::Refused;
    raise(refused ? PyExc_ValueError : PyExc_RuntimeError, r.error().message);
  }
  return std::move(*r);
}

PyObject* show_graph_type_py(const Connection& c, std::string_view name) {
  const auto s = ddl_value(torvel::runtime::show_graph_type(c.store, name));
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "name", py_str(s.name));
  dict_set(d.get(), "active", check(PyBool_FromLong(s.active)));
  graph_type_details(d.get(), s);
  return d.release();
}

PyObject* current_graph_type_py(const Connection& c) {
  const auto current = torvel::runtime::current_graph_type(c.store);
  Ref d(check(PyDict_New()));
  if (!current.active) {
    dict_set(d.get(), "active", Py_NewRef(Py_None));
    dict_set(d.get(), "formatted", py_str("(none)"));
    return d.release();
  }
  dict_set(d.get(), "active", py_str(*current.active));
  if (current.stored) graph_type_details(d.get(), *current.stored);
  return d.release();
}

PyObject* validation_samples(const std::vector<torvel::typing::Violation>& samples) {
  Ref list(check(PyList_New(0)));
  for (const auto& v : samples) {
    Ref d(check(PyDict_New()));
    dict_set(d.get(), "kind", py_str(v.is_edge ? "edge" : "node"));
    dict_set(d.get(), "id", check(PyLong_FromUnsignedLong(v.id)));
    Ref labels(check(PyList_New(0)));
    for (const auto& l : v.labels) {
      Ref s(py_str(l));
      if (PyList_Append(labels.get(), s.get()) != 0) throw PyErrorSet{};
    }
    dict_set(d.get(), "labels", labels.release());
    Ref props(check(PyDict_New()));
    for (const auto& [name, type] : v.props) {
      Ref key(py_str(name));
      Ref text(py_str(torvel::typing::to_string(type)));
      if (PyDict_SetItem(props.get(), key.get(), text.get()) != 0) throw PyErrorSet{};
    }
    dict_set(d.get(), "props", props.release());
    if (PyList_Append(list.get(), d.get()) != 0) throw PyErrorSet{};
  }
  return list.release();
}

PyObject* validate_graph_type_py(Connection& c, std::string_view name) {
  const auto out = ddl_value(torvel::runtime::validate_graph_type(c.store, name));
  const auto& r = out.report;
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "ok", check(PyBool_FromLong(r.ok())));
  dict_set(d.get(), "name", py_str(out.name));
  dict_set(d.get(), "nodes_checked", check(PyLong_FromUnsignedLong(r.nodes_checked)));
  dict_set(d.get(), "edges_checked", check(PyLong_FromUnsignedLong(r.edges_checked)));
  dict_set(d.get(), "node_violations", check(PyLong_FromUnsignedLong(r.node_violations)));
  dict_set(d.get(), "edge_violations", check(PyLong_FromUnsignedLong(r.edge_violations)));
  dict_set(d.get(), "samples", validation_samples(r.samples));
  return d.release();
}

PyObject* index_kind_py(torvel::syntax::IndexKind k) {
  return py_str(k == torvel::syntax::IndexKind::Hash ? "HASH" : "BTREE");
}

PyObject* create_index_py(Connection& c, const torvel::syntax::Statement::CreateIndex& stmt) {
  const auto spec = ddl_value(torvel::runtime::create_index(c.store, stmt));
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "ok", Py_NewRef(Py_True));
  dict_set(d.get(), "kind", py_str("index"));
  dict_set(d.get(), "name", py_str(spec.name));
  dict_set(d.get(), "label", py_str(spec.label));
  dict_set(d.get(), "prop", py_str(spec.prop));
  dict_set(d.get(), "index_kind", index_kind_py(spec.kind));
  dict_set(d.get(), "entries", check(PyLong_FromUnsignedLongLong(spec.entries)));
  return d.release();
}

PyObject* drop_index_py(Connection& c, const std::string& name) {
  const bool dropped = torvel::runtime::drop_index(c.store, name);
  Ref d(check(PyDict_New()));
  dict_set(d.get(), "ok", check(PyBool_FromLong(dropped)));
  dict_set(d.get(), "kind", py_str("index"));
  dict_set(d.get(), "name", py_str(name));
  if (!dropped) dict_set(d.get(), "error", py_str("index not found"));
  return d.release();
}

PyObject* show_indexes_py(const Connection& c) {
  Ref list(check(PyList_New(0)));
  for (const auto& spec : torvel::runtime::list_indexes(c.store)) {
    Ref d(check(PyDict_New()));
    dict_set(d.get(), "name", py_str(spec.name));
    dict_set(d.get(), "label", py_str(spec.label));
    dict_set(d.get(), "prop", py_str(spec.prop));
    dict_set(d.get(), "kind", index_kind_py(spec.kind));
    dict_set(d.get(), "auto", check(PyBool_FromLong(spec.is_auto)));
    dict_set(d.get(), "entries", check(PyLong_FromUnsignedLongLong(spec.entries)));
    if (PyList_Append(list.get(), d.get()) != 0) throw PyErrorSet{};
  }
  return list.release();
}

// The graph-type and index arms of execute; `limit` does not apply to them.
PyObject* exec_ddl(Connection& c, const torvel::syntax::Statement& statement) {
  using torvel::syntax::Statement;
  namespace rt = torvel::runtime;
  if (const auto* s = statement.get_if<Statement::CreateGraphType>()) {
    return ddl_response(ddl_value(rt::create_graph_type(c.store, *s)));
  }
  if (const auto* s = statement.get_if<Statement::UseGraphType>()) {
    return ddl_response(ddl_value(rt::use_graph_type(c.store, *s)));
  }
  if (const auto* s = statement.get_if<Statement::DropGraphType>()) {
    return ddl_response(ddl_value(rt::drop_graph_type(c.store, s->name)));
  }
  if (statement.get_if<Statement::ShowGraphTypes>()) return graph_types_list(c);
  if (const auto* s = statement.get_if<Statement::ShowGraphType>()) return show_graph_type_py(c, s->name);
  if (statement.get_if<Statement::ShowCurrentGraphType>()) return current_graph_type_py(c);
  if (const auto* s = statement.get_if<Statement::ValidateGraphType>()) return validate_graph_type_py(c, s->name);
  if (const auto* s = statement.get_if<Statement::CreateIndex>()) return create_index_py(c, *s);
  if (const auto* s = statement.get_if<Statement::DropIndex>()) return drop_index_py(c, s->name);
  if (statement.get_if<Statement::ShowIndexes>()) return show_indexes_py(c);
  raise(PyExc_ValueError, "this kind of statement is not supported yet");
}

PyObject* connection_execute(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kwlist[] = {"query", "limit", nullptr};
    PyObject* query_obj = nullptr;
    PyObject* limit_obj = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:execute", const_cast<char**>(kwlist), &query_obj,
                                     &limit_obj)) {
      throw PyErrorSet{};
    }
    Connection& c = connection_of(self);
    struct Busy {
      bool& flag;
      explicit Busy(bool& f) : flag(f) { flag = true; }
      ~Busy() { flag = false; }
    } busy(c.busy);
    const std::string text = str_arg(query_obj, "query");
    const std::uint64_t limit = limit_obj == nullptr ? 0 : limit_arg(limit_obj);
    auto statement = torvel::parser::parse_statement(text, c.store.switches());
    if (!statement) raise(PyExc_ValueError, statement.error());
    switch (statement->kind()) {
      case torvel::syntax::StatementKind::Query:
        return exec_query(c, std::move(*statement->get_if<torvel::syntax::Query>()), limit);
      case torvel::syntax::StatementKind::Dm: return exec_dm(c, *statement->get_if<torvel::syntax::DmStatement>());
      default: return exec_ddl(c, *statement);
    }
  });
}

PyMethodDef connection_methods[] = {
    {"execute", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(connection_execute)),
     METH_VARARGS | METH_KEYWORDS,
     "execute($self, query, limit=0)\n"
     "--\n"
     "\n"
     "Run one GQL statement and return its whole result, built in memory.\n"
     "\n"
     "A query (MATCH ... RETURN ...) returns a list with one dict a row, keyed by\n"
     "the RETURN items' names (the alias, else the variable, else col0, col1 ...);\n"
     "a node or edge comes as {'kind', 'id', 'labels', 'props'}. Without RETURN,\n"
     "each row maps the pattern's variables to their elements, plus '_paths'.\n"
     "limit > 0 keeps at most that many rows (0: all).\n"
     "INSERT, SET, REMOVE and DELETE return a dict of counts (nodes_inserted,\n"
     "edges_inserted, nodes_deleted, edges_deleted, nodes_modified,\n"
     "edges_modified, rows); their changes stay in memory until save().\n"
     "Graph-type and index statements return a dict or a list of dicts.\n"
     "\n"
     "A query that the graph type proves empty returns [] without running. Compile\n"
     "warnings go to warnings.warn (UserWarning) before the query runs. The call\n"
     "holds the interpreter lock until it returns.\n"
     "\n"
     "Raises TypeError when query is not a str or limit not an integer,\n"
     "OverflowError when limit is negative or above 2**64 - 1, ValueError for a\n"
     "syntax or type error, an unsupported feature, a refused graph-type or index\n"
     "statement, or a failing data-modifying statement (which then leaves nothing\n"
     "of itself), RuntimeError when a graph-type\n"
     "statement cannot write the file or a damaged record is read, MemoryError,\n"
     "and torvel.FatalError (a BaseException) when called from a thread other than\n"
     "the one that opened the connection."},
    {"_switches_changed", torvel_switches_changed, METH_NOARGS | METH_STATIC,
     "_switches_changed()\n"
     "--\n"
     "\n"
     "Tell the open connections that the TORVEL_* environment variables changed:\n"
     "each reads them again before its next call (a connection reads them when it\n"
     "opens). For tests that compare ways of running."},
    {"save", connection_save, METH_NOARGS,
     "save($self)\n"
     "--\n"
     "\n"
     "Write the pending changes (INSERT, SET, REMOVE, DELETE, CREATE and DROP\n"
     "INDEX) back to the file this connection was opened from, keeping its\n"
     "permission bits; return None. Until it is called, changes live in memory\n"
     "only. A save that changes the node or edge count makes the database's vector\n"
     "sidecars stale.\n"
     "\n"
     "Raises RuntimeError('save: ...') when the file cannot be written or a\n"
     "pending value cannot be stored (a DATE or LOCAL DATETIME property); the file\n"
     "is then left as it was. Ctrl-C stops it with KeyboardInterrupt, the file left\n"
     "as it was and the changes still pending. torvel.FatalError (a BaseException)\n"
     "from another thread; MemoryError."},
    {"graph_types", connection_graph_types, METH_NOARGS,
     "graph_types($self)\n"
     "--\n"
     "\n"
     "Return the graph types of the catalog as a list of dicts\n"
     "{'name': str, 'active': bool, 'nodes': int, 'edges': int}: each type's name,\n"
     "whether it is the one queries are checked against, and its numbers of node\n"
     "and edge types.\n"
     "\n"
     "Raises torvel.FatalError (a BaseException) when called from a thread other\n"
     "than the one that opened the connection; MemoryError."},
    {"schema", connection_schema, METH_NOARGS,
     "schema($self)\n"
     "--\n"
     "\n"
     "Return the labels and sizes of the database as last opened or saved, as a\n"
     "dict {'node_labels': [str], 'edge_labels': [str], 'node_count': int,\n"
     "'edge_count': int}; labels sorted, elements inserted since are not counted.\n"
     "\n"
     "Raises torvel.FatalError (a BaseException) when called from a thread other\n"
     "than the one that opened the connection; MemoryError."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef connection_getset[] = {
    {"node_count", connection_node_count, nullptr,
     "int: the number of nodes of the database as last opened or saved\n"
     "(elements inserted or deleted since are not counted).\n"
     "\n"
     "Reading it from a thread other than the one that opened the connection raises\n"
     "torvel.FatalError (a BaseException).",
     nullptr},
    {"edge_count", connection_edge_count, nullptr,
     "int: the number of edges of the database as last opened or saved\n"
     "(elements inserted or deleted since are not counted).\n"
     "\n"
     "Reading it from a thread other than the one that opened the connection raises\n"
     "torvel.FatalError (a BaseException).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char kConnectionDoc[] =
    "An open database, made by torvel.open(path); it has no constructor.\n"
    "\n"
    "Run statements with execute(query, limit=0) and write changes back with\n"
    "save(); schema() and graph_types() describe the file, node_count and\n"
    "edge_count size it.\n"
    "\n"
    "A Connection belongs to the thread that opened it: a call from another thread\n"
    "raises torvel.FatalError, derived from BaseException (not Exception). It is\n"
    "closed when the last reference to it goes.";

PyType_Slot connection_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(connection_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(connection_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(connection_repr)},
    {Py_tp_methods, connection_methods},
    {Py_tp_getset, connection_getset},
    {Py_tp_doc, const_cast<char*>(kConnectionDoc)},
    {0, nullptr},
};

// The dotted name gives the type its __module__ ("torvel") and __name__ ("Connection").
PyType_Spec connection_spec = {
    "torvel.Connection",
    sizeof(ConnectionObject),
    0,
    Py_TPFLAGS_DEFAULT,
    connection_slots,
};

// ---- Module functions ----

PyObject* torvel_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto [path] = str_args<1>("open", args, kwargs, {"path"}, {ArgKind::Path});
    auto store = LazyGraphStore::open_or_create(path);
    if (!store) raise(PyExc_RuntimeError, "open failed: " + store.error().message);
    // Saves go to the file opened, by its resolved name, whatever the current directory later.
    std::string resolved = store->path();
    auto conn = std::make_unique<Connection>(Connection{std::move(*store), std::move(resolved), nullptr, nullptr});
    conn->switches_read_at = switches_generation;
    return make_connection(std::move(conn));
  });
}


void raise_import_error(const std::expected<void, std::string>& done) {
  if (!done) raise(PyExc_RuntimeError, done.error());
}

PyObject* torvel_import_json(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto [db_path, json_path] =
        str_args<2>("import_json", args, kwargs, {"db_path", "json_path"}, {ArgKind::Path, ArgKind::Path});
    raise_import_error(torvel::store::import_json_file(db_path, json_path, issue_warnings));
    Py_RETURN_NONE;
  });
}

PyObject* torvel_import_json_str(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    PyObject* db_obj = nullptr;
    PyObject* json_obj = nullptr;
    static const char* const kwlist[] = {"db_path", "json", nullptr};
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:import_json_str", const_cast<char**>(kwlist), &db_obj,
                                     &json_obj)) {
      throw PyErrorSet{};
    }
    const std::string db_path = str_arg(db_obj, "db_path", ArgKind::Path);
    // The document is read where the str holds it: a copy of hundreds of megabytes would come
    // before any point where Ctrl-C is looked at.
    raise_import_error(torvel::store::import_json_text(db_path, str_view_arg(json_obj, "json"), issue_warnings));
    Py_RETURN_NONE;
  });
}

PyObject* torvel_import_csv(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    auto [db_path, csv_dir] =
        str_args<2>("import_csv", args, kwargs, {"db_path", "csv_dir"}, {ArgKind::Path, ArgKind::Path});
    raise_import_error(torvel::store::import_csv_dir(db_path, csv_dir, issue_warnings));
    Py_RETURN_NONE;
  });
}

PyMethodDef module_functions[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(torvel_open)), METH_VARARGS | METH_KEYWORDS,
     "open(path)\n"
     "--\n"
     "\n"
     "Open the database file at path and return a Connection. Where nothing exists\n"
     "at path, a new empty database is created there (zero nodes and edges, the\n"
     "DEFAULT graph type active), ready for INSERT and save(). The file's vector\n"
     "sidecars (path.vec.<attribute>) are read now; each one that cannot be used\n"
     "is skipped with a warning on stderr.\n"
     "\n"
     "Raises TypeError when path is not a str, ValueError when it holds a null\n"
     "byte, RuntimeError('open failed: ...') when the file cannot be opened for\n"
     "reading and writing (a read-only file included) or is not a valid database,\n"
     "MemoryError."},
    {"import_json", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(torvel_import_json)),
     METH_VARARGS | METH_KEYWORDS,
     "import_json(db_path, json_path)\n"
     "--\n"
     "\n"
     "Read the JSON graph at json_path ({\"nodes\": [...], \"edges\": [...]}) and\n"
     "write it as a new database file at db_path, with the DEFAULT graph type\n"
     "inferred from the data; return None. Each element's \"id\" names it for the\n"
     "import only: it is not a property. A node reusing an earlier node's id, and\n"
     "label or property names no query can write, are reported through\n"
     "warnings.warn (UserWarning) before anything is written.\n"
     "\n"
     "Raises TypeError when an argument is not a str, ValueError when a path holds\n"
     "a null byte, RuntimeError when db_path already exists, the source cannot be\n"
     "read or is not a valid graph, or the file cannot be written (no file is then\n"
     "left behind), MemoryError. Ctrl-C stops it with KeyboardInterrupt, and no\n"
     "file is written."},
    {"import_json_str", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(torvel_import_json_str)),
     METH_VARARGS | METH_KEYWORDS,
     "import_json_str(db_path, json)\n"
     "--\n"
     "\n"
     "Import a JSON graph given as a string rather than as a path, with the same\n"
     "format and the same result as import_json, so a graph built in memory need\n"
     "not be written to a temporary file first; return None.\n"
     "\n"
     "Raises TypeError when an argument is not a str, ValueError when db_path\n"
     "holds a null byte, RuntimeError when db_path already exists, the text is\n"
     "not a valid graph, or the file cannot be written (no file is then left\n"
     "behind), MemoryError. Ctrl-C stops it with KeyboardInterrupt, and no file is\n"
     "written."},
    {"import_csv", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(torvel_import_csv)),
     METH_VARARGS | METH_KEYWORDS,
     "import_csv(db_path, csv_dir)\n"
     "--\n"
     "\n"
     "Read the CSV files listed by csv_dir/spanner_import_config.json and write\n"
     "them as a new database file at db_path, with the DEFAULT graph type inferred\n"
     "from the data; return None. The id columns (vid, src_id, dst_id) name\n"
     "elements for the import only: they are not properties. Rows and cells the\n"
     "import leaves out, and label or property names no query can write, are\n"
     "reported through warnings.warn (UserWarning), one warning per file, before\n"
     "anything is written.\n"
     "\n"
     "Raises TypeError when an argument is not a str, ValueError when a path holds\n"
     "a null byte, RuntimeError when db_path already exists, the configuration or\n"
     "a file cannot be read or is not valid, or the database cannot be written (no\n"
     "file is then left behind), MemoryError. Ctrl-C stops it with\n"
     "KeyboardInterrupt, and no file is written."},
    {nullptr, nullptr, 0, nullptr},
};

const char kModuleDoc[] =
    "An embedded graph database queried with ISO GQL.\n"
    "\n"
    "open(path) opens (or creates) a single-file database and returns a\n"
    "Connection; import_json, import_json_str and import_csv write a new database\n"
    "from a graph. Connection.execute(query) runs a statement and returns rows as\n"
    "lists and dicts; Connection.save() writes changes back to the file.\n"
    "\n"
    "A Connection belongs to the thread that opened it. A broken invariant of the\n"
    "engine, or a call from the wrong thread, raises torvel.FatalError, which\n"
    "derives from BaseException and is not an attribute of this module.";

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "torvel", kModuleDoc, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

int add_function(PyObject* module, PyMethodDef* def) {
  Ref name(PyUnicode_FromString("torvel"));
  if (!name) return -1;
  Ref fn(PyCFunction_NewEx(def, nullptr, name.get()));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

}  // namespace

PyMODINIT_FUNC PyInit_torvel() {
  Ref module(PyModule_Create(&module_def));
  if (!module) return nullptr;
  if (g_fatal_error == nullptr) {
    g_fatal_error = PyErr_NewException("torvel.FatalError", PyExc_BaseException, nullptr);
    if (g_fatal_error == nullptr) return nullptr;
  }
  if (g_connection_type == nullptr) {
    g_connection_type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&connection_spec));
    if (g_connection_type == nullptr) return nullptr;
  }
  if (PyModule_AddObjectRef(module.get(), "Connection", reinterpret_cast<PyObject*>(g_connection_type)) != 0) {
    return nullptr;
  }
  for (PyMethodDef* def = module_functions; def->ml_name != nullptr; ++def) {
    if (add_function(module.get(), def) != 0) return nullptr;
  }
  torvel::util::set_interrupt_hook(&interrupt_requested);
  torvel::util::set_allocator_thresholds(torvel::util::Switches::from_env());
  return module.release();
}
