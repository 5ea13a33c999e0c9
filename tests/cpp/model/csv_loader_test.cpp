/*
 * Checks a CSV directory import from files on disk to the finished graph. Most tests write a JSON
 * configuration and its CSV files through CsvDir, load the directory, and compare the node and
 * edge lists of the MemoryGraphStore, or the refusal, with literal expectations. Nodes and edges
 * are held in parallel lists, so one position picks the name, labels and properties of the same
 * element, and edge ends are positions in the node lists. The report tests pass an ImportReport as
 * well and read it per file. Cell reading, line splitting and the naming rules are also called
 * directly, without a directory.
 */
#include "model/csv_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "model/json_number_cases.h"
#include "model/value_print.h"
#include "support/temp_dir.h"

namespace torvel::util {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of IoError. A failed comparison then shows the kind and the message; the kind is cast to a
// number to be streamed.
inline void PrintTo(const IoError& e, std::ostream* os) {
  *os << "IoError{" << static_cast<int>(e.kind) << ", \"" << e.message << "\"}";
}
}  // namespace torvel::util

namespace torvel::model {
namespace {

using model::LabelSet;
using util::IoError;
using util::IoErrorKind;

// Builds the set for a node or edge with one label, which keeps expectations short. Nodes with
// several labels spell out the LabelSet in braces.
LabelSet L(const char* name) { return LabelSet{name}; }

// A CSV import directory written by the test.
class CsvDir {
 public:
  // Writes the one configuration file the import looks for, under its fixed name. Returning *this
  // lets a test chain it with file(); both must have run before load() or ok() reads the
  // directory.
  CsvDir& config(std::string_view json) {
    dir_.write("spanner_import_config.json", json);
    return *this;
  }
  // The name is relative to the import directory and has to match the "path" given in the
  // configuration. The bytes are passed on as given, so a test decides about line endings, marks
  // and broken encodings itself.
  CsvDir& file(std::string_view name, std::string_view bytes) {
    dir_.write(name, bytes);
    return *this;
  }
  // Hands back the result unopened, for tests that expect a refusal and look at its error.
  std::expected<MemoryGraphStore, IoError> load() const { return load_from_csv_dir(dir_.str()); }
  // For tests that expect success. ASSERT macros need a function returning void, so a refusal is
  // recorded with ADD_FAILURE and an empty store is returned. The test then runs on, which is why
  // callers check node_count() with an ASSERT before they index into the lists.
  MemoryGraphStore ok() const {
    auto g = load();
    if (!g) ADD_FAILURE() << "refused: " << g.error().message;
    return g ? std::move(*g) : MemoryGraphStore();
  }
  // Gives access to full paths: dir().file(name) is what error messages and reports use to name a
  // file.
  const testing::TempDir& dir() const { return dir_; }

 private:
  testing::TempDir dir_;
};

// Returns null for an absent property, so a test can tell "no property" from a property with some
// value. The pointer leads into the map, so the store must outlive it. Writing *prop(...) presumes
// that the property is there.
const Value* prop(const PropertyMap& m, const char* name) {
  auto it = m.find(name);
  return it == m.end() ? nullptr : &it->second;
}

// Follows two node files and two edge files through the whole import: label stripping, generated
// edge names, dropped rows and unfit cells.
TEST(CsvImport, NodeAndEdgeFilesWithStrippedLabels) {
  CsvDir d;
  // The first edge file is listed ahead of the node files it refers to, and its rows still find
  // their nodes, because node files are loaded first. Having source and target id columns makes a
  // file an edge file; SRC_ID in the configuration and src_id in the header match, since case is
  // ignored.
  d.config(R"({"files":[
      {"path":"Person_WORKS_AT_Company.csv","columns":{"SRC_ID":"STRING","DST_ID":"STRING","since":"INT64"}},
      {"path":"Person.csv","columns":{"id":"STRING","name":"STRING"}},
      {"path":"Person_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING"}},
      {"path":"Company.csv","columns":{"id":"STRING","name":"STRING"}}]})")
      .file("Person.csv", "id,name\r\np1,Ann\r\np2,Bob\r\n")
      .file("Company.csv", "id,name\nc1,Acme\n")
      .file("Person_WORKS_AT_Company.csv",
            "src_id,dst_id,since\np1,c1,2020\nzz,c1,1999\np2,c1,x\n")
      .file("Person_Person.csv", "SRC_ID,DST_ID\np1,p2\n");
  MemoryGraphStore g = d.ok();
  // Positions follow the node files in configuration order and then their rows: p1 is 0 and p2 is
  // 1 from Person.csv, c1 is 2 from Company.csv. The edge ends below are these numbers.
  EXPECT_EQ(g.node_names(), (std::vector<std::string>{"p1", "p2", "c1"}));
  EXPECT_EQ(g.node_labels()[0], L("Person"));
  EXPECT_EQ(g.node_labels()[2], L("Company"));
  EXPECT_EQ(*prop(g.node_props()[1], "name"), Value("Bob"));
  // The row to an unknown node uses up no name: e0, e1, e2 without gaps.
  EXPECT_EQ(g.edge_names(), (std::vector<std::string>{"e0", "e1", "e2"}));
  // The label comes from the file name without its extension. Person_WORKS_AT_Company loses the
  // node types at both ends and leaves WORKS_AT; Person_Person would lose everything, so it stays
  // whole.
  EXPECT_EQ(g.edge_labels()[0], L("WORKS_AT"));
  EXPECT_EQ(g.edge_labels()[1], L("WORKS_AT"));
  EXPECT_EQ(g.edge_labels()[2], L("Person_Person"));
  // The kept rows are p1 to c1, p2 to c1 and p1 to p2, which gives sources 0, 1, 0 and targets 2,
  // 2, 1. The row from zz is in neither list.
  EXPECT_EQ(g.src(), (std::vector<NodeId>{0, 1, 0}));
  EXPECT_EQ(g.tgt(), (std::vector<NodeId>{2, 2, 1}));
  EXPECT_EQ(g.directed(), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(*prop(g.edge_props()[0], "since"), Value(2020));
  EXPECT_EQ(prop(g.edge_props()[1], "since"), nullptr);  // "x" does not fit INT64
  // The index maps a label to edge positions, not to edge names.
  EXPECT_EQ(g.directed_edge_label_index().at("WORKS_AT"), (std::vector<std::uint32_t>{0, 1}));
}

// Covers an explicit "label", edges named by the file, a path in a subdirectory and headers that
// lack the id columns.
TEST(CsvImport, EdgeFileDetailsAndNames) {
  CsvDir d;
  d.config(R"({"files":[
      {"path":"N.csv","columns":{"vid":"STRING"}},
      {"path":"sub/links.csv","label":"N_LINK","columns":{"src_id":"STRING","Dst_Id":"STRING","VID":"STRING","weight":"DOUBLE","from":"STRING"}},
      {"path":"one.csv","columns":{"src_id":"STRING","dst_id":"STRING"}},
      {"path":"pairs.csv","columns":{"src_id":"STRING","dst_id":"STRING","weight":"DOUBLE"}}]})")
      .file("N.csv", "vid\na\nb\n\n   \nc\n")
      .file("one.csv", "only\na\n");
  // The subdirectory is made before links.csv is written into it. The path in the configuration,
  // sub/links.csv, is relative to the import directory.
  std::filesystem::create_directory(d.dir().path() / "sub");
  d.file("sub/links.csv", "VID,src_id,DST_ID,weight\nx1,a,b,1e3\n,b,c,2\n")
      .file("pairs.csv", "from,to,weight\na,c,0.5\n");
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), 3u);  // blank and white-space lines are no rows
  // "vid" names the edge, even when empty; "label" is used and stripped of node type N.
  EXPECT_EQ(g.edge_names(), (std::vector<std::string>{"x1", "", "e2"}));
  EXPECT_EQ(g.edge_labels()[0], L("LINK"));
  EXPECT_EQ(*prop(g.edge_props()[0], "weight"), Value(1000.0));
  // Without src_id/dst_id in the header, the first two columns are source and target.
  EXPECT_EQ(g.edge_labels()[2], L("pairs"));
  // The header of pairs.csv reads from,to,weight, so the row a,c,0.5 runs from node 0 to node 2.
  EXPECT_EQ(g.src()[2], 0u);
  EXPECT_EQ(g.tgt()[2], 2u);
  EXPECT_EQ(*prop(g.edge_props()[2], "weight"), Value(0.5));
  EXPECT_EQ(prop(g.edge_props()[2], "from"), nullptr);  // configured, but no such header column
}

// Each case loads one node file with one row and checks which column became the node's name and
// which columns were left as properties.
TEST(CsvImport, IdColumnRules) {
  struct Case {
    const char* file;
    const char* columns;
    const char* csv;
    const char* id;                     // the node's name
    std::vector<std::string> props;     // property keys
  };
  // "vid" and "id" serve as the id in any case of letters. Of several columns ending in _id, the
  // one named after the file's label wins: for Person.csv person_id is taken over account_id, even
  // when the other comes first. A lone account_id will do. The chosen column is no property, while
  // an _id column that lost stays one. In the last case name is not configured, so the node has no
  // properties although the file has such a column.
  const Case cases[] = {
      {"Person.csv", R"({"name":"STRING","vid":"STRING"})", "vid,name\nv1,Ann\n", "v1", {"name"}},
      {"Person.csv", R"({"account_id":"STRING","person_id":"STRING"})", "account_id,person_id\nA1,P1\n", "P1",
       {"account_id"}},
      {"Person.csv", R"({"account_id":"STRING","name":"STRING"})", "account_id,name\nA1,Ann\n", "A1", {"name"}},
      {"Person.csv", R"({"name":"STRING","ID":"STRING"})", "ID,name\n7,Ann\n", "7", {"name"}},
      {"Person.csv", R"({"PERSON_ID":"STRING","a_id":"STRING"})", "a_id,PERSON_ID\nA,P\n", "P", {"a_id"}},
      // No configured columns: "vid", looked up ignoring case.
      {"Person.csv", R"({})", "VID,name\nq,Ann\n", "q", {}},
  };
  for (const Case& c : cases) {
    CsvDir d;
    d.config(std::string(R"({"files":[{"path":")") + c.file + R"(","columns":)" + c.columns + "}]}")
        .file(c.file, c.csv);
    MemoryGraphStore g = d.ok();
    // Stops the test before the [0] lookups below if the row gave no node.
    ASSERT_EQ(g.node_count(), 1u) << c.columns;
    EXPECT_EQ(g.node_names()[0], c.id) << c.columns;
    std::vector<std::string> keys;
    for (const auto& [k, v] : g.node_props()[0]) keys.push_back(k);
    // Sorting makes the comparison independent of the order in which the map yields its keys. The
    // expected lists must therefore be sorted too.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.props) << c.columns;
  }
}

// A node id seen again makes no second node: the existing one may gain a label, but keeps the
// properties it has.
TEST(CsvImport, RepeatedNodeIds) {
  CsvDir d;
  d.config(R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","age":"INT64"}},
                        {"path":"Employee.csv","columns":{"vid":"STRING","age":"INT64"}}]})")
      .file("Person.csv", "vid,age\np,30\np,31\nq,5\n, 9\n  ,3\n")
      .file("Employee.csv", "vid,age\np,40\n");
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), 2u);  // rows with an empty or blank id give no node
  // The row p,40 of Employee.csv finds node 0 already there and only adds its label.
  EXPECT_EQ(g.node_labels()[0], (LabelSet{"Person", "Employee"}));
  // The first row wins: 30 stays, against 31 from the same file and 40 from the later one.
  EXPECT_EQ(*prop(g.node_props()[0], "age"), Value(30));
  EXPECT_EQ(g.node_labels()[1], L("Person"));
  // Each label once per node in the index.
  EXPECT_EQ(g.node_label_index().at("Person"), (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(g.node_label_index().at("Employee"), (std::vector<std::uint32_t>{0}));
}

// Calls cell_value directly with a cell's text and the configured type name. An empty optional
// means the cell does not fit its type; in an import such a cell gives no property.
TEST(CsvImport, CellTypes) {
  struct Case {
    const char* cell;
    const char* type;
    std::optional<Value> value;
  };
  // INT64 takes the whole signed 64-bit range but no fraction, exponent or hex form. BOOL does not
  // refuse odd words: yes and t read as false. Under STRING, text that is wholly a JSON list or
  // record becomes that value, while 12, an unfinished list, a list with trailing text or one
  // holding null stays text. Type names are case-sensitive: int64 is not INT64, so the cell is
  // read as STRING would be. 18446744073709551615 is above the signed range and therefore becomes
  // a floating value.
  const Case cases[] = {
      {"42", "INT64", Value(42)},
      {"+42", "INT64", Value(42)},
      {"-9223372036854775808", "INT64", Value(std::numeric_limits<std::int64_t>::min())},
      {"9223372036854775808", "INT64", std::nullopt},
      {"4.5", "INT64", std::nullopt},
      {"0x10", "INT64", std::nullopt},
      {"1e3", "DOUBLE", Value(1000.0)},
      {"4.5", "FLOAT", Value(4.5)},
      {"-2", "FLOAT64", Value(-2.0)},
      {".5", "DOUBLE", Value(0.5)},
      {"1e999", "DOUBLE", Value(std::numeric_limits<double>::infinity())},
      {"abc", "DOUBLE", std::nullopt},
      {"1", "BOOL", Value(true)},
      {"true", "BOOL", Value(true)},
      {"TRUE", "BOOL", Value(true)},
      {"0", "BOOL", Value(false)},
      {"yes", "BOOL", Value(false)},
      {"t", "BOOL", Value(false)},
      {"[1, 2]", "STRING", Value(ValueList{Value(1), Value(2)})},
      {"[1, null]", "STRING", Value("[1, null]")},
      {"{\"b\": 1.5, \"a\": \"x\"}", "STRING", Value(ValueRecord{{"a", Value("x")}, {"b", Value(1.5)}})},
      {"[1] x", "STRING", Value("[1] x")},
      {"[1", "STRING", Value("[1")},
      {"12", "STRING", Value("12")},
      {"42", "int64", Value("42")},
      {"[18446744073709551615]", "ANYTHING", Value(ValueList{Value(18446744073709551615.0)})},
  };
  for (const Case& c : cases) {
    const std::optional<Value> got = cell_value(c.cell, c.type);
    // Must be an ASSERT: after it, a present result means that c.value can be dereferenced as
    // well.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << c.cell << " as " << c.type;
    if (got) {
      EXPECT_EQ(*got, *c.value) << c.cell << " as " << c.type;
      // The kind is checked on its own, so a floating result where an integer is due fails
      // whatever equality says about the two.
      EXPECT_EQ(got->kind(), c.value->kind()) << c.cell << " as " << c.type;
    }
  }
}

// A JSON cell reads numbers as the graph document does; a number beyond the double range makes
// the cell text.
TEST(CsvImport, JsonCellNumbers) {
  for (const auto& c : testing::kJsonNumberCases) {
    // A bare number stays text under STRING, so it is wrapped in brackets to make the cell a JSON
    // list with one element.
    const std::string cell = std::string("[") + c.text + "]";
    const std::optional<Value> got = cell_value(cell, "STRING");
    ASSERT_TRUE(got.has_value()) << cell;
    // A case without a value stands for a number out of range. The whole cell, brackets included,
    // must then come back as text exactly as it was written.
    if (!c.value) {
      EXPECT_EQ(*got, Value(cell)) << cell;
      continue;
    }
    ASSERT_EQ(got->kind(), ValueKind::List) << cell;
    ASSERT_EQ(got->as_list().size(), 1u) << cell;
    const Value& v = got->as_list()[0];
    EXPECT_EQ(v, *c.value) << cell;
    EXPECT_EQ(v.kind(), c.value->kind()) << cell;
    if (v.kind() == ValueKind::Float) {
      // Negative zero equals zero, so the comparison above cannot see a lost sign. The sign bit
      // must be set for a negative zero or a value below zero, and clear otherwise.
      EXPECT_EQ(std::signbit(v.as_float()), c.negative_zero || v.as_float() < 0) << cell;
    }
  }
}

// Spaces are removed around a cell and, after unquoting, inside it too, before the type is
// applied.
TEST(CsvImport, CellsAreTrimmedAndQuoted) {
  CsvDir d;
  // The type of x is the number 7 rather than a string, which the import accepts.
  d.config(R"({"files":[{"path":"T.csv","columns":{"vid":"STRING","n":"INT64","s":"STRING","b":"BOOL","l":"STRING","x":7}}]})")
      .file("T.csv", "vid,n,s,b,l,x\n\"a\", 42 ,\" x, \"\"y\"\" \",TRUE,\"[1, 2]\",free\nb\n");
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), 2u);
  const PropertyMap& p = g.node_props()[0];
  EXPECT_EQ(g.node_names()[0], "a");
  EXPECT_EQ(*prop(p, "n"), Value(42));
  // The quotes keep the comma in the field, the doubled quotes become single ones, and the outer
  // spaces go.
  EXPECT_EQ(*prop(p, "s"), Value("x, \"y\""));
  EXPECT_EQ(*prop(p, "b"), Value(true));
  // The quoting keeps [1, 2] together as one field; the unquoted text is then read as a JSON list.
  EXPECT_EQ(*prop(p, "l"), Value(ValueList{Value(1), Value(2)}));
  EXPECT_EQ(*prop(p, "x"), Value("free"));  // a non-string type name reads as text
  // Missing trailing fields are empty cells: no properties.
  EXPECT_TRUE(g.node_props()[1].empty());
}

// Inside quotes a line break belongs to the field, with the line ending as written.
TEST(CsvImport, QuotedFieldsSpanLines) {
  struct Case {
    const char* what;
    std::string csv;  // after the header "vid,bio,n"
    std::vector<std::pair<std::string, std::string>> rows;  // name, bio ("-": no bio)
  };
  const Case cases[] = {
      {"a line feed inside quotes",
       "ada,\"Mathematician.\nWrote the first program, 1843\",1\nalan,Logician,2\n",
       {{"ada", "Mathematician.\nWrote the first program, 1843"}, {"alan", "Logician"}}},
      {"CR LF inside quotes is kept, CR LF between rows is not",
       "ada,\"one\r\ntwo\",1\r\nalan,x,2\r\n",
       {{"ada", "one\r\ntwo"}, {"alan", "x"}}},
      {"blank lines and a doubled quote inside the field",
       "ada,\"a \"\"q\"\"\n\n   \nb\",1\n\nalan,y,2\n",
       {{"ada", "a \"q\"\n\n   \nb"}, {"alan", "y"}}},
      {"the quoted id itself spans lines",
       "\"a\nb\",bio,1\n",
       {{"a\nb", "bio"}}},
      {"the last record spans lines and has no line feed",
       "ada,\"x\ny\",1",
       {{"ada", "x\ny"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CsvDir d;
    d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","bio":"STRING","n":"INT64"}}]})")
        .file("P.csv", "vid,bio,n\n" + c.csv);
    MemoryGraphStore g = d.ok();
    // A line break wrongly taken as the end of a record would add rows, so the count is compared
    // before the lists are indexed.
    ASSERT_EQ(g.node_count(), c.rows.size());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(g.node_names()[i], c.rows[i].first);
      EXPECT_EQ(*prop(g.node_props()[i], "bio"), Value(c.rows[i].second));
    }
  }
  // A header field may span lines too, and a row after it still lines up.
  CsvDir d;
  // The raw string leaves \n as a JSON escape, which the JSON parser turns into a line feed. The
  // CSV text below has the line feed itself, so both name the same column.
  d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","two\nlines":"STRING"}}]})")
      .file("P.csv", "vid,\"two\nlines\"\nada,yes\n");
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), 1u);
  EXPECT_EQ(*prop(g.node_props()[0], "two\nlines"), Value("yes"));
}

// A quote still open at the end of a file would take every later line into one field: the
// import is refused, naming the file and the line where that quote opened.
TEST(CsvImport, AQuoteLeftOpenIsRefused) {
  struct Case {
    const char* what;
    std::string csv;
    // Counted from 1 over the lines of the file, and meant for the line of the quote itself, not
    // the line on which its record starts.
    int line;
  };
  const Case cases[] = {
      {"in a row, with rows after it", "vid,bio,n\nada,\"never closed\nalan,x,2\nbob,y,3\n", 2},
      {"a line feed is the last byte inside quotes", "vid,bio,n\nada,\"x\n", 2},
      {"without a line feed at the end", "vid,bio,n\nada,x,1\nbob,\"y", 3},
      {"in the header", "vid,\"bio,n\nada,x,1\n", 1},
      {"after a closed field spanning lines", "vid,bio,n\nada,\"two\nlines\",1\nbob,\"open\n", 4},
      {"a doubled quote inside keeps it open", "vid,bio,n\nada,\"a\n\"\"q\"\"\nb\n", 2},
      {"closed, then opened again in the same record", "vid,bio,n\nada,\"a\nb\"c\"\nd\n", 3},
      {"after blank lines and CR LF", "vid,bio,n\r\n\r\n\r\nada,\"x\r\n", 4},
      {"after a record longer than a read block",
       "vid,bio,n\nada," + std::string(600000, 'x') + ",1\nbob,\"" + std::string(300000, 'y'), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CsvDir d;
    d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","bio":"STRING","n":"INT64"}}]})")
        .file("P.csv", c.csv);
    auto r = d.load();
    ASSERT_FALSE(r);
    // The message starts with the full path of the file, as dir().file() gives it, not with the
    // "path" of the configuration.
    EXPECT_EQ(r.error(), IoError::invalid_data(d.dir().file("P.csv") + ": a quote opened at line " +
                                               std::to_string(c.line) + " is never closed"));
  }
  // An edge file is read the same way.
  CsvDir d;
  d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING"}},
                        {"path":"E.csv","columns":{"src_id":"STRING","dst_id":"STRING"}}]})")
      .file("P.csv", "vid\na\n")
      .file("E.csv", "src_id,dst_id\na,a\n\"a,a\n");
  EXPECT_EQ(d.load().error(),
            IoError::invalid_data(d.dir().file("E.csv") + ": a quote opened at line 3 is never closed"));
}

// Spreadsheets start their files with a byte-order mark; it is no part of the first name.
TEST(CsvImport, ByteOrderMarksAreSkipped) {
  const std::string bom = "\xef\xbb\xbf";
  CsvDir d;
  // The configuration starts with the mark too, and has to parse as JSON all the same.
  d.config(bom + R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","name":"STRING"}},
                              {"path":"E.csv","columns":{"src_id":"STRING","dst_id":"STRING"}},
                              {"path":"Q.csv","columns":{"vid":"STRING"}}]})")
      .file("P.csv", bom + "vid,name\na,Ann\nb,Bob\n")
      .file("E.csv", bom + "src_id,dst_id\na,b\n")
      .file("Q.csv", bom + "vid");  // a header alone, without a line feed
  MemoryGraphStore g = d.ok();
  // Q.csv holds a header and no rows, so it adds nothing to the names from P.csv.
  EXPECT_EQ(g.node_names(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*prop(g.node_props()[0], "name"), Value("Ann"));
  EXPECT_EQ(g.edge_count(), 1u);
  // Only at the start of a file: a mark further on is text.
  CsvDir e;
  e.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING"}}]})").file("P.csv", "vid\n" + bom + "a\n");
  // The mark does not count as white space when cells are trimmed, so it stays part of the node's
  // name.
  EXPECT_EQ(e.ok().node_names(), (std::vector<std::string>{bom + "a"}));
  // A file holding the mark alone holds no line.
  CsvDir f;
  f.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING"}}]})").file("P.csv", bom);
  // The mark is dropped first, and what is left is refused just like a file of zero bytes.
  EXPECT_EQ(f.load().error(), IoError::invalid_data("empty CSV"));
}

// A report's losses as text: "NodeWithoutId 2 from 3, UnfitCell 1 from 4", and "skipped".
std::string losses(const SourceReport& r) {
  // Indexed by the same number as r.losses, so the names must follow the order of the loss kinds
  // in SourceReport, and there must be one for each of its kLosses entries.
  static constexpr const char* kNames[] = {"NodeWithoutId", "RepeatedNodeId", "UnknownEndpoint", "UnfitCell",
                                           "OneFieldHeader"};
  std::string out;
  for (std::size_t i = 0; i < SourceReport::kLosses; ++i) {
    const SourceReport::Tally& t = r.losses[i];
    // Kinds with no losses are left out, and so is their `first`, which would mean nothing.
    if (t.count == 0) continue;
    if (!out.empty()) out += ", ";
    out += std::string(kNames[i]) + " " + std::to_string(t.count) + " from " + std::to_string(t.first);
  }
  if (r.skipped) out += " skipped";
  return out;
}

// What the import drops by design is counted per file, with the line of the first of each
// kind; the graph itself is as it always was.
TEST(CsvImportReport, CountsWhatIsLeftOutByFile) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;  // in configuration order
    std::vector<std::string> config;                          // the "columns" of each file
    std::vector<std::string> expected;                        // losses(), per file
  };
  std::string many_edges = "src_id,dst_id,w\n";
  for (int i = 0; i < 150; ++i) many_edges += i == 99 ? "a,nobody,1\n" : i == 120 ? "a,a,x\n" : "a,a,1\n";
  const std::string node = R"({"vid":"STRING","n":"INT64"})";
  const std::string edge = R"({"src_id":"STRING","dst_id":"STRING","w":"INT64"})";
  const Case cases[] = {
      {"a clean import", {{"P.csv", "vid,n\na,1\nb,2\n"}, {"P_K_P.csv", "src_id,dst_id,w\na,b,3\n"}},
       {node, edge}, {"", ""}},
      {"node rows without an id: empty, blank, quoted empty",
       {{"P.csv", "vid,n\na,1\n,2\n  ,3\n\n\"\",4\n"}}, {node}, {"NodeWithoutId 3 from 3"}},
      {"an id again in the same file, with or without cells",
       {{"P.csv", "vid,n\na,1\nb,2\na\nb,5\n"}}, {node}, {"RepeatedNodeId 2 from 4"}},
      {"an id again in a later file adds a label; only cells are lost",
       {{"P.csv", "vid,n\na,1\nb,2\n"}, {"Q.csv", "vid,n\na\nb,7\n"}}, {node, node},
       {"", "RepeatedNodeId 1 from 3"}},
      {"cells that do not fit, counted one by one",
       {{"P.csv", "vid,n,f,b,s\na,1,1.5,yes,x\nb,99999999999999999999,abc,no,y\nc,4.5,1e999,1,z\n"}},
       {R"({"vid":"STRING","n":"INT64","f":"DOUBLE","b":"BOOL","s":"STRING"})"}, {"UnfitCell 3 from 3"}},
      {"edges to no node; unfit cells of dropped edges are not counted again",
       {{"P.csv", "vid,n\na,1\n"}, {"P_K_P.csv", "src_id,dst_id,w\na,a,1\nzz,a,x\n,a,1\na,zz,1\na,a,y\n"}},
       {node, edge}, {"", "UnknownEndpoint 3 from 3, UnfitCell 1 from 6"}},
      {"lines counted across batches of edges", {{"P.csv", "vid\na\n"}, {"P_K_P.csv", many_edges}},
       {R"({"vid":"STRING"})", edge}, {"", "UnknownEndpoint 1 from 101, UnfitCell 1 from 122"}},
      {"lines counted across records spanning lines and blank lines",
       {{"P.csv", "vid,n\na,\"1\n\n2\"\n\n\r\n,3\n"}}, {node}, {"NodeWithoutId 1 from 7, UnfitCell 1 from 2"}},
      {"a one-field edge file is skipped whole",
       {{"P.csv", "vid,n\na,1\n"}, {"P_K_P.csv", "src_id;dst_id;w\na;a;1\n"}}, {node, edge},
       {"", "OneFieldHeader 1 from 1 skipped"}},
      {"a one-field node file lacking its columns",
       {{"P.csv", "vid;n\na;1\nb;2\n"}}, {node}, {"NodeWithoutId 2 from 2, OneFieldHeader 1 from 1"}},
      {"a node file of ids alone is fine", {{"P.csv", "vid\na\n"}}, {R"({"vid":"STRING"})"}, {""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CsvDir d;
    std::string config = R"({"files":[)";
    // The cases list node files ahead of edge files. The report also puts node files first, so
    // report[i] below belongs to c.files[i].
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      d.file(c.files[i].first, c.files[i].second);
      if (i > 0) config += ",";
      config += R"({"path":")" + c.files[i].first + R"(","columns":)" + c.config[i] + "}";
    }
    d.config(config + "]}");
    ImportReport report;
    auto g = load_from_csv_dir(d.dir().str(), &report);
    ASSERT_TRUE(g) << g.error().message;
    ASSERT_EQ(report.size(), c.files.size());
    for (std::size_t i = 0; i < report.size(); ++i) {
      EXPECT_EQ(report[i].source, d.dir().file(c.files[i].first));
      EXPECT_EQ(losses(report[i]), c.expected[i]) << c.files[i].first;
      EXPECT_FALSE(report[i].by_element);
    }
  }
}

// The names each file gives the graph: its label, and its property columns without the ids.
TEST(CsvImportReport, NamesTheLabelsAndPropertiesOfEachFile) {
  CsvDir d;
  d.config(R"({"files":[
      {"path":"Person_KNOWS_Person.csv","columns":{"SRC_ID":"STRING","dst_id":"STRING","vid":"STRING","since":"INT64"}},
      {"path":"Person.csv","columns":{"vid":"STRING","name":"STRING","Größe":"INT64"}},
      {"path":"Person_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING"},"label":"Knows well"}]})")
      .file("Person.csv", "vid,name\na,Ann\n")
      .file("Person_KNOWS_Person.csv", "src_id,dst_id\na,a\n")
      .file("Person_Person.csv", "src_id,dst_id\n");
  ImportReport report;
  ASSERT_TRUE(load_from_csv_dir(d.dir().str(), &report));
  ASSERT_EQ(report.size(), 3u);  // node files first
  EXPECT_EQ(report[0].labels, (std::vector<std::string>{"Person"}));
  // Größe comes before name although it is configured after it.
  EXPECT_EQ(report[0].keys, (std::vector<std::string>{"Größe", "name"}));
  EXPECT_EQ(report[1].labels, (std::vector<std::string>{"KNOWS"}));
  // In an edge file vid names the edge, so it is left out along with the two end columns.
  EXPECT_EQ(report[1].keys, (std::vector<std::string>{"since"}));
  // The given "label" takes the place of the file name. The file has no rows, and still has its
  // entry in the report.
  EXPECT_EQ(report[2].labels, (std::vector<std::string>{"Knows well"}));
  EXPECT_TRUE(report[2].keys.empty());
}

// Splits a single line into fields, apart from any file, header or type.
TEST(CsvLine, QuotingAndTrimming) {
  struct Case {
    const char* line;
    std::vector<std::string> fields;
  };
  // An empty line gives one empty field, and a comma at the end adds an empty last one. Quotes may
  // open and close in the middle of a field: in ab"c,d"e the comma is inside them, so the field is
  // abc,de. A quote left open simply takes the rest of the line here; refusing it is the work of
  // the file import, which knows the line number.
  const Case cases[] = {
      {"", {""}},
      {"a,b", {"a", "b"}},
      {" a , b ,", {"a", "b", ""}},
      {"\"a,b\",c", {"a,b", "c"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"  padded  \",x", {"padded", "x"}},
      {"ab\"c,d\"e,f", {"abc,de", "f"}},
      {"\"open,to the end", {"open,to the end"}},
      {"\"\"", {""}},
      {"\xc2\xa0x\xe3\x80\x80,y", {"x", "y"}},  // NBSP and ideographic space are white space
      {"\xef\xbb\xbfid,n", {"\xef\xbb\xbfid", "n"}},  // a BOM is not
  };
  for (const Case& c : cases) EXPECT_EQ(parse_csv_line(c.line, ','), c.fields) << c.line;
}

TEST(CsvImport, HeaderLookupRules) {
  CsvDir e;
  // Names match ignoring case; of two "dup" columns the later one's cell wins; surplus fields go.
  e.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","name":"STRING","dup":"INT64"}}]})")
      .file("P.csv", "vid,NAME,dup,dup,\nx,Ann,1,2,surplus,more\n");
  MemoryGraphStore h = e.ok();
  ASSERT_EQ(h.node_count(), 1u);
  EXPECT_EQ(*prop(h.node_props()[0], "name"), Value("Ann"));
  EXPECT_EQ(*prop(h.node_props()[0], "dup"), Value(2));
}

// Each case gives a configuration, the CSV files beside it, possibly none, and the exact error
// expected.
TEST(CsvImport, Refusals) {
  struct Case {
    const char* config;
    std::vector<std::pair<const char*, const char*>> files;
    IoError error;
  };
  // A path has to yield a file name, since the label is taken from it; ".." and the empty path
  // have none. In the case with text after the root, {"files":[]} takes 12 characters and the
  // space is the 13th, so x is at column 14. The byte 0xFF cannot occur in UTF-8 at all.
  const Case cases[] = {
      {R"({"file":[]})", {}, IoError::invalid_data("missing 'files' array")},
      {R"([])", {}, IoError::invalid_data("missing 'files' array")},
      {R"({"files":{}})", {}, IoError::invalid_data("missing 'files' array")},
      // Checked before any CSV file is opened: the missing A.csv is never reached.
      {R"({"files":[{"path":"A.csv","columns":{}},{"path":"B.csv"}]})", {}, IoError::invalid_data("missing 'columns'")},
      {R"({"files":[{"path":"A.csv","columns":[]}]})", {}, IoError::invalid_data("missing 'columns'")},
      {R"({"files":[3]})", {}, IoError::invalid_data("missing 'columns'")},
      {R"({"files":[{"columns":{}}]})", {}, IoError::invalid_data("missing 'path'")},
      {R"({"files":[{"path":7,"columns":{}}]})", {}, IoError::invalid_data("missing 'path'")},
      {R"({"files":[{"path":"..","columns":{}}]})", {}, IoError::invalid_data("no file name in path '..'")},
      {R"({"files":[{"path":"","columns":{}}]})", {}, IoError::invalid_data("no file name in path ''")},
      {R"({"files":[],"files":[]})", {}, IoError::invalid_data("duplicate field `files`")},
      {R"({"files":[{"path":"A.csv","path":"B.csv","columns":{}}]})", {}, IoError::invalid_data("duplicate field `path`")},
      {R"({"files":[]} x)", {}, IoError::invalid_data("The document root must not be followed by other values at line 1 column 14")},
      {R"({"files":[{"path":"A.csv","columns":{}}]})", {{"A.csv", ""}}, IoError::invalid_data("empty CSV")},
      {R"({"files":[{"path":"E.csv","columns":{"src_id":"STRING","dst_id":"STRING"}}]})", {{"E.csv", ""}},
       IoError::invalid_data("empty CSV")},
      {R"({"files":[{"path":"A.csv","columns":{}}]})", {},
       IoError{IoErrorKind::NotFound, "No such file or directory (os error 2)"}},
      {R"({"files":[{"path":"A.csv","columns":{"id":"STRING"}}]})", {{"A.csv", "id\nok\nbad\xff\n"}},
       IoError::invalid_data("stream did not contain valid UTF-8")},
  };
  for (const Case& c : cases) {
    CsvDir d;
    d.config(c.config);
    for (const auto& [name, bytes] : c.files) d.file(name, bytes);
    auto r = d.load();
    // Guards the use of error() below, which is only valid on a refusal.
    ASSERT_FALSE(r) << c.config;
    EXPECT_EQ(r.error(), c.error) << c.config;
  }
  // A directory without a configuration file is refused as well; only the kind of that error is
  // checked.
  testing::TempDir empty;
  auto r = load_from_csv_dir(empty.str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, IoErrorKind::NotFound);
}

TEST(CsvImport, EmptyListsAndSparseFiles) {
  CsvDir none;
  none.config(R"({"files":[]})");
  MemoryGraphStore g = none.ok();
  EXPECT_EQ(g.node_count(), 0u);
  EXPECT_EQ(g.edge_count(), 0u);

  // A header without rows, and a file holding only a line feed (empty header, no rows).
  CsvDir sparse;
  sparse.config(R"({"files":[{"path":"A.csv","columns":{"id":"STRING"}},{"path":"B.csv","columns":{}}]})")
      .file("A.csv", "id")
      .file("B.csv", "\n");
  // A file with just a line feed has a first line, if an empty one, so it loads. A file of zero
  // bytes has none and is refused as "empty CSV".
  MemoryGraphStore h = sparse.ok();
  EXPECT_EQ(h.node_count(), 0u);
}

// Lines longer than the read buffer, CR LF pairs split across reads, a last line without its
// line feed.
TEST(CsvImport, LongLinesCrossTheReadBuffer) {
  std::string csv = "vid,text\r\n";
  std::vector<std::string> texts;
  for (int i = 0; i < 5; ++i) {
    // The lengths run from 8191 to 20195 in steps of 3001, so the line ends fall at shifting
    // offsets. Each row has its own letter, which would show bytes carried over from another row.
    texts.push_back(std::string(8191 + i * 3001, static_cast<char>('a' + i)));
    csv += "n" + std::to_string(i) + "," + texts.back() + "\r\n";
  }
  csv += "last,x\r";
  CsvDir d;
  d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","text":"STRING"}}]})").file("P.csv", csv);
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(*prop(g.node_props()[i], "text"), Value(texts[i])) << i;
  // A lone CR at the end is no line ending, but trimming drops it as white space.
  EXPECT_EQ(*prop(g.node_props()[5], "text"), Value("x"));
}

// The reader takes the file in large blocks: a record may start or end anywhere in a block, a
// quoted record may span blocks, and one record may be longer than several blocks. The block
// boundaries below are those of the reader's 256 KiB blocks and of smaller ones, so they move
// with it.
TEST(CsvImport, RecordsCrossTheBlocksAnywhere) {
  const std::string header = "vid,text\n";
  // Runs over 65536 and 262144 bytes.
  for (std::size_t block : {std::size_t{1} << 16, std::size_t{1} << 18}) {
    for (std::size_t before : {1, 2, 3, 5, 9}) {
      SCOPED_TRACE(std::to_string(block) + " - " + std::to_string(before));
      // The first row fills up to `before` bytes short of the boundary.
      const std::string pad(block - before - header.size() - std::string("p,\n").size(), 'x');
      const std::string quoted = "one\r\ntwo, \"three\"\n\xc3\xa9";  // stored with its doubled quote
      // Over three blocks long, so the quoted record r, which holds it twice, is over six.
      const std::string huge(3 * block + 17, 'h');
      std::string csv = header + "p," + pad + "\n";
      csv += "q,\"one\r\ntwo, \"\"three\"\"\n\xc3\xa9\"\r\n";
      csv += "\xc3\xa9\xc3\xa9,\xe2\x82\xac\n";
      csv += "r,\"" + huge + "\n" + huge + "\"\n";
      csv += "s," + huge + "\r\n";
      // The last record ends with the file instead of a line feed and must still become a node.
      csv += "t,end";
      CsvDir d;
      d.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","text":"STRING"}}]})").file("P.csv", csv);
      MemoryGraphStore g = d.ok();
      const std::vector<std::pair<std::string, std::string>> rows = {
          {"p", pad}, {"q", quoted}, {"\xc3\xa9\xc3\xa9", "\xe2\x82\xac"}, {"r", huge + "\n" + huge}, {"s", huge},
          {"t", "end"}};
      ASSERT_EQ(g.node_count(), rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(g.node_names()[i], rows[i].first) << i;
        EXPECT_EQ(*prop(g.node_props()[i], "text"), Value(rows[i].second)) << i;
      }
      // Bytes that are not UTF-8 are refused wherever they fall.
      CsvDir bad;
      // The byte 0xC3 starts a two-byte character, and a line feed cannot complete it. It is the
      // third byte of its row: with before = 3 the boundary falls right behind it, and with before
      // = 2 right ahead of it, so the check has to hold across blocks.
      bad.config(R"({"files":[{"path":"P.csv","columns":{"vid":"STRING","text":"STRING"}}]})")
          .file("P.csv", header + "p," + pad + "\nq,\xc3\n");
      EXPECT_EQ(bad.load().error(), IoError::invalid_data("stream did not contain valid UTF-8"));
    }
  }
}

// Files longer than the rows the lists are presized from: short rows first, then long ones (the
// estimate falls short and the lists must still grow), repeated ids and dropped edges among them.
TEST(CsvImport, FilesGrowPastThePresizedLists) {
  constexpr int kRows = 5000;
  std::string people = "vid,age\n", knows = "src_id,dst_id,since\n", employees = "vid\n";
  for (int i = 0; i < kRows; ++i) {
    // The spaces only lengthen the rows from 1500 on. They are trimmed before the cell is read, so
    // the expected numbers stay the same.
    const std::string pad = i < 1500 ? "" : std::string(40, ' ');
    people += "p" + std::to_string(i) + "," + pad + std::to_string(i) + "\n";
    if (i % 10 == 0) employees += "p" + std::to_string(i) + "\n";
    // People end at p4999, so p5000 and above name no node: i = 7 points to p5007 and its row is
    // dropped, while i = 8 points to p104.
    const int tgt = i % 7 == 0 ? kRows + i : (i * 13) % kRows;  // every 7th names no node
    knows += "p" + std::to_string(i) + ",p" + std::to_string(tgt) + "," + pad + "1999\n";
  }
  CsvDir d;
  d.config(R"({"files":[{"path":"Person.csv","columns":{"vid":"STRING","age":"INT64"}},
                        {"path":"Employee.csv","columns":{"vid":"STRING"}},
                        {"path":"Person_KNOWS_Person.csv","columns":{"src_id":"STRING","dst_id":"STRING","since":"INT64"}}]})")
      .file("Person.csv", people)
      .file("Employee.csv", employees)
      .file("Person_KNOWS_Person.csv", knows);
  MemoryGraphStore g = d.ok();
  ASSERT_EQ(g.node_count(), static_cast<std::size_t>(kRows));
  // Counts only the rows that give an edge. It runs behind i and is both the edge's expected
  // position and the number in its name.
  std::size_t edge = 0;
  for (int i = 0; i < kRows; ++i) {
    EXPECT_EQ(g.node_names()[i], "p" + std::to_string(i));
    EXPECT_EQ(*prop(g.node_props()[i], "age"), Value(i));
    // Every tenth person is listed again in Employee.csv, which adds a label to the node and no
    // new node.
    EXPECT_EQ(g.node_labels()[i], i % 10 == 0 ? (LabelSet{"Person", "Employee"}) : L("Person"));
    if (i % 7 == 0) continue;
    // Keeps the lookups below within the lists if too few edges were loaded.
    ASSERT_LT(edge, g.edge_count());
    EXPECT_EQ(g.edge_names()[edge], "e" + std::to_string(edge));
    EXPECT_EQ(g.src()[edge], static_cast<NodeId>(i));
    EXPECT_EQ(g.tgt()[edge], static_cast<NodeId>((i * 13) % kRows));
    ++edge;
  }
  EXPECT_EQ(g.edge_count(), edge);
  EXPECT_EQ(g.node_label_index().at("Employee").size(), static_cast<std::size_t>(kRows / 10));
  EXPECT_EQ(g.directed_edge_label_index().at("KNOWS").size(), edge);
}

// The label of a file is its last path component without the extension. No result means that the
// path names no file, which the import refuses.
TEST(CsvNames, InferNodeLabel) {
  struct Case {
    const char* path;
    std::optional<std::string> stem;
  };
  // Only the last extension goes, so a.b.csv gives a.b, and a dot at the very start begins no
  // extension. A slash or "/." at the end is passed over, so dir/sub/ gives sub, while ".." as the
  // last part gives nothing.
  const Case cases[] = {
      {"dir/Person.csv", "Person"},
      {"Person", "Person"},
      {"a.b.csv", "a.b"},
      {".hidden", ".hidden"},
      {"x.", "x"},
      {"dir/sub/", "sub"},
      {"dir/Person.csv/.", "Person"},
      {"/abs/Company.csv", "Company"},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"..", std::nullopt},
      {"a/..", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(infer_node_label(c.path), c.stem) << c.path;
}

// Takes the node types off both ends of an edge file's name to get the edge label.
TEST(CsvNames, StripNodeTypes) {
  struct Case {
    const char* label;
    std::vector<std::string> names;
    const char* stripped;
  };
  // A type counts only as a whole part next to an underscore: Person does not match the start of
  // PersonAccount_OWNS_Account, but PersonAccount does. One type can go from both ends, as in
  // Person_KNOWS_Person. Underscores left over after a removal go too, so Person__LIKES gives
  // LIKES, while __X__, from which nothing is removed, keeps its own.
  const Case cases[] = {
      {"Person_WORKS_AT_Company", {"Person", "Company"}, "WORKS_AT"},
      {"Person_KNOWS_Person", {"Person"}, "KNOWS"},
      {"Person_Person", {"Person"}, "Person_Person"},
      {"PersonAccount_OWNS_Account", {"Person", "PersonAccount", "Account"}, "OWNS"},
      {"__X__", {"Y"}, "__X__"},
      {"Person__LIKES", {"Person"}, "LIKES"},
      {"LIKES", {"Person"}, "LIKES"},
      // Both ends stripped leave nothing: the label stays whole.
      {"AB_CD", {"CD", "AB"}, "AB_CD"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_node_types(c.label, c.names), c.stripped) << c.label;
}

}  // namespace
}  // namespace torvel::model
