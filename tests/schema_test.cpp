// Schemas: the files of the schema folders, refused with the line and column of their fault while
// the others serve; paths that two files describe differently; the folders searched; the entry of
// a path; and the values that a write stores or refuses under each of the five types.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "persist/schema.h"
#include "persist/store.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <stdlib.h>
#include <sys/stat.h>
#endif

namespace {

using persist::Kind;
using persist::Schemas;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string temporaryFolder() {
#if defined(_WIN32)
  static int made = 0;
  std::string folder = ::testing::TempDir() + "vimo-schema-" +
                       std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++made);
  std::filesystem::create_directories(folder);
#else
  std::string folder = ::testing::TempDir() + "vimo-schema-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) {
    throw std::runtime_error("cannot make a folder for the schemas");
  }
#endif
  return folder;
}

// An environment variable set for one test, as it was afterwards.
class Variable {
 public:
  Variable(const char* name, const char* value) : name_(name) {
    const char* was = std::getenv(name);
    if (was != nullptr) {
      was_ = was;
    }
    set(value);
  }
  ~Variable() { set(was_ ? was_->c_str() : nullptr); }
  Variable(const Variable&) = delete;
  Variable& operator=(const Variable&) = delete;

 private:
  void set(const char* value) {
#if defined(_WIN32)
    _putenv_s(name_, value == nullptr ? "" : value);
#else
    if (value == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, value, 1);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> was_;
};

class SchemaFiles : public ::testing::Test {
 protected:
  void SetUp() override { folder = temporaryFolder(); }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(folder, ignored);
  }
  // Writes `text` as the file `name` of `in` (a folder under the test's own, made if missing).
  std::string write(const std::string& name, const std::string& text, const std::string& in = "") {
    const std::string into = in.empty() ? folder : folder + "/" + in;
    std::filesystem::create_directories(into);
    // Named as the library names a file that it lists in a folder.
    const std::string file = (std::filesystem::path(into) / name).string();
    std::ofstream(file, std::ios::binary) << text;
#if !defined(_WIN32)
    ::chmod(file.c_str(), 0644);
#endif
    return file;
  }
  std::string folder;
};

constexpr const char* goodFile =
    R"({"vimo-schema": 1, "attributes": {"good:/x": {"type": "int", "default": "+070"}}})";

struct BadFile {
  const char* text;
  const char* fault;  // the line, the column and what the message says
};

TEST_F(SchemaFiles, AreRefusedWithTheirLineAndColumnWhileTheOthersServe) {
  const BadFile cases[] = {
      {"{\"vimo-schema\": 1,\n \"attributes\": {\"a:/x\": {\"type\": ",
       "line 2, column 34: this is not JSON"},
      {"{\"vimo-schema\": 1,\n \"attributes\": {\"a:/x\" {}}}",
       "line 2, column 24: this is not JSON: syntax error"},
      {"[1]", "line 1, column 1: the file must hold one JSON object"},
      {"{\"attributes\": {}}", "line 1, column 1: the file does not say its version"},
      {"{\"vimo-schema\": 2}", "line 1, column 2: 'vimo-schema' must be 1"},
      {"{\"vimo-schema\": \"1\"}", "line 1, column 2: 'vimo-schema' must be 1"},
      {"{\"vimo-schema\": 1, \"paths\": {}}", "line 1, column 20: the key 'paths' is none of"},
      {"{\"vimo-schema\": 1, \"vimo-schema\": 1}",
       "line 1, column 20: the key 'vimo-schema' is "
       "given twice"},
      {"{\"vimo-schema\": 1, \"attributes\": []}", "line 1, column 20: 'attributes' must be"},
      {"{\"vimo-schema\": 1,\n\"attributes\": {\n  \"a:/x\": {\"type\": \"int\", \"default\": "
       "70}}}",
       "line 3, column 3: the entry 'a:/x' gives \"default\" that is not a JSON string"},
      {"{\"vimo-schema\": 1,\n\"attributes\": {\n  \"a:/x\": {\"type\": \"integer\"}}}",
       "line 3, column 3: the entry 'a:/x' gives the \"type\" 'integer', which is none of"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {}}}",
       "line 1, column 35: the entry \'a:/x\' gives no \"type\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": \"int\"}}",
       "line 1, column 35: the entry \'a:/x\' must be an object"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/y\": {\"type\": \"int\"},\n"
       "  \"a:/x\": {\"type\": \"int\", \"min\": 0, \"max\": 100, \"default\": \"101\"}}}",
       "line 2, column 3: the entry 'a:/x' gives the \"default\" '101', which is not an int from "
       "0 to 100"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"enum\", \"values\": "
       "[\"light\", \"dark\"], \"default\": \"grey\"}}}",
       "line 1, column 35: the entry 'a:/x' gives the \"default\" 'grey', which is not one of "
       "'light', 'dark'"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"max-length\": 3, "
       "\"default\": \"four\"}}}",
       "line 1, column 35: the entry \'a:/x\' gives the \"default\" 'four', which is not a string "
       "of at most 3 bytes"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"bool\", \"default\": \"y\"}}}",
       "line 1, column 35: the entry \'a:/x\' gives the \"default\" 'y', which is not a bool"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"maximum\": 3}}}",
       "line 1, column 35: the entry \'a:/x\' gives the field 'maximum', which schemas do not "
       "have"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\"}, \"a:/x\": {\"type\": "
       "\"int\"}}}",
       "line 1, column 60: the entry 'a:/x' is given twice"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"type\": \"bool\"}}}",
       "line 1, column 59: the entry 'a:/x' gives 'type' twice"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"secret\": true, "
       "\"default\": \"hunter2\"}}}",
       "line 1, column 35: the entry \'a:/x\' is secret and gives a \"default\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"secret\": 1}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"secret\" that is not true or false"},
      {"{\"vimo-schema\": 1, \"prefixes\": {\"a:/\": {\"type\": \"int\", \"default\": \"1\"}}}",
       "line 1, column 33: the entry 'a:/' gives a \"default\", which a prefix cannot have"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"\": {\"type\": \"int\"}}}",
       "line 1, column 35: a path is empty"},
      {"{\"vimo-schema\": 1, \"prefixes\": {\"\": {\"type\": \"int\"}}}",
       "line 1, column 33: a prefix is empty"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/\\u0001\": {\"type\": \"int\"}}}",
       "line 1, column 35: the entry 'a:/\\x01' holds a control byte"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"min\": 5, \"max\": "
       "4}}}",
       "line 1, column 35: the entry \'a:/x\' gives a \"min\" above its \"max\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"double\", \"min\": 0.5, "
       "\"max\": 0.25}}}",
       "line 1, column 35: the entry \'a:/x\' gives a \"min\" above its \"max\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"min\": 1.5}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"min\" that is not a 64-bit integer"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"max\": "
       "9223372036854775808}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"max\" that is not a 64-bit integer"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"double\", \"max\": \"4\"}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"max\" that is not a number"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"double\",\n\"max\": 1e400}}}",
       "line 2, column 8: this is not JSON that can be read"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"min\": 1}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"min\" or \"max\", which only an int or a "
       "double has"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"max-length\": 1}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"max-length\", which only a string has"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"max-length\": "
       "-1}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"max-length\" that is not a whole number"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"enum\"}}}",
       "line 1, column 35: the entry \'a:/x\' is an enum and must give \"values\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"enum\", \"values\": []}}}",
       "line 1, column 35: the entry \'a:/x\' is an enum and must give \"values\""},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"enum\", \"values\": [\"a\", "
       "1]}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"values\" that is not a list of strings"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"enum\", \"values\": [\"a\", "
       "\"a\"]}}}",
       "line 1, column 35: the entry \'a:/x\' gives the value 'a' twice"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"string\", \"values\": "
       "[\"a\"]}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"values\", which only an enum has"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"summary\": 3}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"summary\" that is not a string"},
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/x\": {\"type\": \"int\", \"description\": "
       "[]}}}",
       "line 1, column 35: the entry \'a:/x\' gives \"description\" that is not a string"},
      // The entry's key is where its fault stands, not its text elsewhere.
      {"{\"vimo-schema\": 1, \"attributes\": {\"a:/y\": {\"type\": \"int\", \"summary\": "
       "\"a:/x\"},\n \"a:/x\": {\"type\": \"int\", \"min\": 1.5}}}",
       "line 2, column 2: the entry 'a:/x' gives \"min\""},
      {"{\"vimo-schema\": 1, \"prefixes\": {\"a:/x\": {\"type\": \"int\"}},\n \"attributes\": "
       "{\"a:/x\": {\"type\": \"bool\", \"default\": \"2\"}}}",
       "line 2, column 17: the entry 'a:/x' gives the \"default\" '2'"},
  };
  const std::string good = write("good.json", goodFile);
  for (const auto& [text, fault] : cases) {
    const std::string bad = write("bad.json", text);
    const Schemas schemas = Schemas::fromFolders({folder});
    ASSERT_EQ(schemas.refused().size(), 1U) << text;
    EXPECT_EQ(schemas.refused()[0].file, bad);
    EXPECT_THAT(schemas.refused()[0].reason, HasSubstr("the schema file " + bad + ", " + fault))
        << text;
    EXPECT_THAT(schemas.refused()[0].reason, Not(HasSubstr("hunter2")));
    EXPECT_THAT(schemas.files(), ElementsAre(good)) << text;
    ASSERT_NE(schemas.of("good:/x"), nullptr) << text;
    EXPECT_EQ(schemas.of("a:/x"), nullptr) << text;  // a file with a fault is left out whole
  }
}

TEST_F(SchemaFiles, GiveTheirEntriesWithDefaultsInCanonicalForm) {
  const std::string file = write("display.json", R"({"vimo-schema": 1,
    "attributes": {
      "display:/brightness": {"type": "int", "default": "+070", "min": 0, "max": 100,
                              "summary": "Screen brightness", "description": "In percent."},
      "display:/night": {"type": "bool", "default": "On"},
      "display:/scale": {"type": "double", "min": 0.5, "max": 4, "default": "1.50"},
      "display:/theme": {"type": "enum", "values": ["light", "dark"], "default": "dark"},
      "account:/token": {"type": "string", "secret": true}},
    "prefixes": {"recent:/": {"type": "string", "max-length": 4096}}})");
  const Schemas schemas = Schemas::fromFolders({folder});
  ASSERT_TRUE(schemas.refused().empty()) << schemas.refused()[0].reason;
  const auto* brightness = schemas.of("display:/brightness");
  ASSERT_NE(brightness, nullptr);
  EXPECT_EQ(brightness->type, persist::ValueType::integer);
  EXPECT_EQ(brightness->defaultValue, "70");
  EXPECT_EQ(brightness->minInt, 0);
  EXPECT_EQ(brightness->maxInt, 100);
  EXPECT_EQ(brightness->summary, "Screen brightness");
  EXPECT_EQ(brightness->description, "In percent.");
  EXPECT_EQ(brightness->file, file);
  EXPECT_EQ(schemas.of("display:/night")->defaultValue, "true");
  EXPECT_EQ(schemas.of("display:/scale")->defaultValue, "1.5");
  EXPECT_EQ(schemas.of("display:/scale")->minReal, 0.5);
  EXPECT_THAT(schemas.of("display:/theme")->values, ElementsAre("light", "dark"));
  EXPECT_TRUE(schemas.of("account:/token")->secret);
  EXPECT_EQ(schemas.of("account:/token")->defaultValue, std::nullopt);
  EXPECT_EQ(schemas.of("recent:/a/b")->maxLength, 4096U);
  std::vector<std::string> covered;
  for (const auto& entry : schemas.entries()) {
    covered.push_back(entry.covers);
  }
  EXPECT_THAT(covered, ElementsAre("account:/token", "display:/brightness", "display:/night",
                                   "display:/scale", "display:/theme", "recent:/"));
  EXPECT_FALSE(schemas.empty());
}

// The entry of a path is its own, else the longest prefix that covers it.
TEST_F(SchemaFiles, APathTakesItsOwnEntryElseTheLongestPrefix) {
  write("a.json", R"({"vimo-schema": 1, "attributes": {"a:/b/c": {"type": "int"}},
    "prefixes": {"a:/": {"type": "bool"}, "a:/b/": {"type": "double"}, "a:/b/c/": {"type": "enum", "values": ["x"]}}})");
  const Schemas schemas = Schemas::fromFolders({folder});
  const std::pair<const char*, const char*> cases[] = {
      {"a:/b/c", "a:/b/c"}, {"a:/b/cd", "a:/b/"}, {"a:/b/c/d", "a:/b/c/"},
      {"a:/b/", "a:/b/"},   {"a:/x", "a:/"},      {"a:/b", "a:/"},
  };
  for (const auto& [path, covers] : cases) {
    const auto* schema = schemas.of(path);
    ASSERT_NE(schema, nullptr) << path;
    EXPECT_EQ(schema->covers, covers) << path;
  }
  EXPECT_EQ(schemas.of("a:"), nullptr);
  EXPECT_EQ(schemas.of("b:/a:/"), nullptr);
}

// Two files that give one path different rules: both named, neither used for it. Each rule
// counts; the summary and description too, since a tool shows them.
TEST_F(SchemaFiles, ThatDescribeAPathDifferentlyAreBothNamedAndNeitherIsUsedForIt) {
  // Two entries of one path that differ in one rule each.
  const std::pair<const char*, const char*> differing[] = {
      {R"("type": "int", "default": "1")", R"("type": "double", "default": "1")"},
      {R"("type": "int")", R"("type": "int", "min": 0)"},
      {R"("type": "int", "max": 9)", R"("type": "int", "max": 8)"},
      {R"("type": "double", "min": 0.5)", R"("type": "double", "min": 0.25)"},
      {R"("type": "double")", R"("type": "double", "max": 4)"},
      {R"("type": "int", "default": "1")", R"("type": "int", "default": "2")"},
      {R"("type": "int", "default": "1")", R"("type": "int")"},
      {R"("type": "string", "max-length": 3)", R"("type": "string", "max-length": 4)"},
      {R"("type": "enum", "values": ["a", "b"])", R"("type": "enum", "values": ["b", "a"])"},
      {R"("type": "string")", R"("type": "string", "secret": true)"},
      {R"("type": "int", "summary": "s")", R"("type": "int", "summary": "t")"},
      {R"("type": "int", "description": "d")", R"("type": "int")"},
  };
  const auto schemaText = [](const std::string& entry, const std::string& prefix) {
    return R"({"vimo-schema": 1, "attributes": {"c:/x": {)" + entry +
           R"(}, "c:/same": {"type": "bool"}}, "prefixes": {"p:/": {)" + prefix + "}}}";
  };
  for (const auto& [first, second] : differing) {
    const std::string a = write("a.json", schemaText(first, R"("type": "string")"));
    const std::string b =
        write("b.json", schemaText(second, R"("type": "string", "max-length": 3)"));
    const std::string c = write("c.json", schemaText(first, R"("type": "string")"));
    const Schemas schemas = Schemas::fromFolders({folder});
    ASSERT_EQ(schemas.conflicts().size(), 2U) << second;
    EXPECT_EQ(schemas.conflicts()[0].covers, "c:/x");
    EXPECT_FALSE(schemas.conflicts()[0].prefix);
    EXPECT_EQ(schemas.conflicts()[0].firstFile, a);
    EXPECT_EQ(schemas.conflicts()[0].secondFile, b);
    EXPECT_EQ(schemas.conflicts()[1].covers, "p:/");
    EXPECT_TRUE(schemas.conflicts()[1].prefix);
    EXPECT_EQ(schemas.of("c:/x"), nullptr) << second;  // nor the third file, which agrees
    EXPECT_EQ(schemas.of("p:/y"), nullptr);
    ASSERT_NE(schemas.of("c:/same"), nullptr);
    EXPECT_EQ(schemas.of("c:/same")->file, a);  // the same rules in two files are fine
    EXPECT_THAT(schemas.files(), ElementsAre(a, b, c));
  }
  // The same rules written otherwise (in another order, "+1" for "1") are the same rules.
  write("a.json", schemaText(R"("type": "int", "min": 0, "default": "1")", R"("type": "string")"));
  write("b.json", schemaText(R"("default": "+1", "min": 0, "type": "int")", R"("type": "string")"));
  write("c.json", schemaText(R"("type": "int", "default": "01", "min": 0)", R"("type": "string")"));
  EXPECT_TRUE(Schemas::fromFolders({folder}).conflicts().empty());
}

#if !defined(_WIN32)
// A schema file obeys the file rules: one that others could change is refused, the rest serve.
TEST_F(SchemaFiles, ThatOthersCouldChangeAreRefusedWhileTheRestServe) {
  const std::string good = write("good.json", goodFile, "kept");
  const std::string open = write("open.json", goodFile, "open");
  ::chmod(open.c_str(), 0666);
  const std::string shared = write("shared.json", goodFile, "shared");
  ::chmod((folder + "/shared").c_str(), 0777);
  const std::string large =
      write("large.json", std::string(persist::largestSchemaFile + 1, ' '), "large");
  const std::string empty = write("empty.json", "", "empty");
  const std::string linked = folder + "/linked/linked.json";
  std::filesystem::create_directories(folder + "/linked");
  std::filesystem::create_symlink(good, linked);
  const Schemas schemas =
      Schemas::fromFolders({folder + "/kept", folder + "/open", folder + "/shared",
                            folder + "/large", folder + "/empty", folder + "/linked"});
  EXPECT_THAT(schemas.files(), ElementsAre(good));
  ASSERT_EQ(schemas.refused().size(), 5U);
  const std::pair<std::string, std::string> faults[] = {
      {open, "is writable by group or others (mode 0666)"},
      {shared, "shared"},
      {large, "more than the 1 MiB"},
      {empty, "is empty"},
      {linked, "is a symbolic link"},
  };
  for (std::size_t each = 0; each < 5; ++each) {
    EXPECT_EQ(schemas.refused()[each].file, faults[each].first);
    EXPECT_THAT(schemas.refused()[each].reason, HasSubstr(faults[each].second));
  }
  EXPECT_NE(schemas.of("good:/x"), nullptr);
}
#endif

// The folders are read in the order given, and the files of a folder by name; a missing folder
// has none, a relative one is refused, and only "*.json" files are read.
TEST_F(SchemaFiles, AreReadFolderByFolderAndByNameWithinAFolder) {
  const auto entry = [](const char* path) {
    return std::string(R"({"vimo-schema": 1, "attributes": {")") + path + R"(": {"type": "int"}}})";
  };
  std::vector<std::string> read{write("z.json", entry("a:/z"), "first")};
  // Written out of order, so that neither the order made nor its reverse is the order of names.
  for (const char* name : {"d", "b", "e", "a", "c"}) {
    read.push_back(write(std::string(name) + ".json", entry(name), "second"));
  }
  std::sort(read.begin() + 1, read.end());
  write("f.json~", entry("a:/f"), "second");
  write(".g.json", entry("a:/g"), "second");
  write("json", entry("a:/h"), "second");
  const Schemas schemas = Schemas::fromFolders(
      {folder + "/first", folder + "/missing", "relative", folder + "/second", folder + "/first"});
  EXPECT_EQ(schemas.files(), read);
  ASSERT_EQ(schemas.refused().size(), 1U);
  EXPECT_EQ(schemas.refused()[0].file, "relative");
  EXPECT_THAT(schemas.refused()[0].reason, HasSubstr("not an absolute path"));
  EXPECT_EQ(schemas.of("a:/f"), nullptr);
  EXPECT_EQ(schemas.of("a:/g"), nullptr);
  EXPECT_EQ(schemas.of("a:/h"), nullptr);
  EXPECT_TRUE(Schemas::fromFolders({folder + "/missing"}).empty());
}

TEST(SchemaFolders, AreTheSchemaPathElseTheDataFolders) {
#if defined(_WIN32)
  const char* list = "C:\\a;;C:\\b;";
#else
  const char* list = "/a::relative:/b:";
#endif
  {
    const Variable path(persist::schemaPathVariable, list);
#if defined(_WIN32)
    EXPECT_THAT(Schemas::folders(), ElementsAre("C:\\a", "C:\\b"));
#else
    EXPECT_THAT(Schemas::folders(), ElementsAre("/a", "relative", "/b"));
#endif
  }
  {
    const Variable path(persist::schemaPathVariable, "");
#if defined(_WIN32)
    // Windows keeps no variable that is set empty: it is unset, and the default folders serve.
    EXPECT_FALSE(Schemas::folders().empty());
#else
    try {
      Schemas::folders();
      ADD_FAILURE() << "an empty schema path was taken";
    } catch (const persist::StoreError& error) {
      EXPECT_THAT(error.what(), HasSubstr("VIMO_SCHEMA_PATH is set but empty"));
    }
#endif
  }
#if !defined(_WIN32)
  const Variable path(persist::schemaPathVariable, nullptr);
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"/opt/share:relative:/srv//:", {"/opt/share/vimo/schemas", "/srv/vimo/schemas"}},
      {"", {"/usr/local/share/vimo/schemas", "/usr/share/vimo/schemas"}},
      {nullptr, {"/usr/local/share/vimo/schemas", "/usr/share/vimo/schemas"}},
  };
  for (const auto& [dataFolders, folders] : cases) {
    const Variable data("XDG_DATA_DIRS", dataFolders);
    EXPECT_EQ(Schemas::folders(), folders) << (dataFolders == nullptr ? "unset" : dataFolders);
  }
#endif
}

// What a write stores, or refuses, under each type: its canonical form, or InvalidValue naming
// the path, the rule and the file, never the value.
TEST_F(SchemaFiles, CheckEveryWriteAgainstThePathsSchema) {
  const std::string file = write("rules.json", R"({"vimo-schema": 1, "attributes": {
    "s:/any": {"type": "string"},
    "s:/short": {"type": "string", "max-length": 3},
    "i:/any": {"type": "int"},
    "i:/percent": {"type": "int", "min": 0, "max": 100},
    "i:/low": {"type": "int", "min": -5},
    "d:/any": {"type": "double"},
    "d:/scale": {"type": "double", "min": 0.5, "max": 4},
    "b:/flag": {"type": "bool"},
    "e:/theme": {"type": "enum", "values": ["light", "dark"]},
    "k:/token": {"type": "string", "secret": true}}})");
  const Schemas schemas = Schemas::fromFolders({folder});
  ASSERT_TRUE(schemas.refused().empty()) << schemas.refused()[0].reason;
  struct Write {
    const char* path;
    const char* value;
    const char* stored;  // nullptr: refused, with this rule named
    const char* rule = nullptr;
    Kind kind = Kind::plain;
  };
  const Write cases[] = {
      {"s:/any", " any\tthing ", " any\tthing "},
      {"s:/any", "", ""},
      {"s:/short", "abc", "abc"},
      {"s:/short", "abcd", nullptr, "takes a string of at most 3 bytes"},
      {"i:/any", "-9223372036854775808", "-9223372036854775808"},
      {"i:/any", "9223372036854775807", "9223372036854775807"},
      {"i:/any", "9223372036854775808", nullptr, "takes an int (schema"},
      {"i:/any", "+5", "5"},
      {"i:/any", "05", "5"},
      {"i:/any", "-0", "0"},
      {"i:/any", " 5", nullptr, "takes an int"},
      {"i:/any", "5 ", nullptr, "takes an int"},
      {"i:/any", "", nullptr, "takes an int"},
      {"i:/any", "1.0", nullptr, "takes an int"},
      {"i:/any", "0x10", nullptr, "takes an int"},
      {"i:/any", "+-5", nullptr, "takes an int"},
      {"i:/percent", "0", "0"},
      {"i:/percent", "100", "100"},
      {"i:/percent", "101", nullptr, "takes an int from 0 to 100"},
      {"i:/percent", "-1", nullptr, "takes an int from 0 to 100"},
      {"i:/low", "-5", "-5"},
      {"i:/low", "-6", nullptr, "takes an int of at least -5"},
      {"d:/any", "1.50", "1.5"},
      {"d:/any", "+2.5", "2.5"},
      {"d:/any", "1e3", "1000"},
      {"d:/any", "0.1", "0.1"},
      {"d:/any", "-0", "0"},
      {"d:/any", "1e400", nullptr, "takes a double"},
      {"d:/any", "nan", nullptr, "takes a double"},
      {"d:/any", "inf", nullptr, "takes a double"},
      {"d:/any", "0x1p3", nullptr, "takes a double"},
      {"d:/any", " 1", nullptr, "takes a double"},
      {"d:/any", "", nullptr, "takes a double"},
      {"d:/scale", "0.5", "0.5"},
      {"d:/scale", "4", "4"},
      {"d:/scale", "0.49", nullptr, "takes a double from 0.5 to 4"},
      {"d:/scale", "4.0000001", nullptr, "takes a double from 0.5 to 4"},
      {"b:/flag", "TRUE", "true"},
      {"b:/flag", "Yes", "true"},
      {"b:/flag", "on", "true"},
      {"b:/flag", "1", "true"},
      {"b:/flag", "False", "false"},
      {"b:/flag", "NO", "false"},
      {"b:/flag", "oFF", "false"},
      {"b:/flag", "0", "false"},
      {"b:/flag", "2", nullptr, "takes a bool"},
      {"b:/flag", "y", nullptr, "takes a bool"},
      {"b:/flag", " true", nullptr, "takes a bool"},
      {"e:/theme", "dark", "dark"},
      {"e:/theme", "Dark", nullptr, "takes one of 'light', 'dark'"},
      {"e:/theme", "", nullptr, "takes one of 'light', 'dark'"},
      {"k:/token", "hunter2", nullptr, "holds a secret, which is written as a secret"},
      {"k:/token", "hunter2", "hunter2", nullptr, Kind::secret},
      {"i:/percent", "1000", nullptr, "takes an int from 0 to 100", Kind::secret},
      {"i:/percent", persist::lockOfPrefix, persist::lockOfPrefix, nullptr, Kind::lock},
      {"u:/uncovered", " 05 ", " 05 "},
  };
  for (const Write& each : cases) {
    const std::string what = std::string(each.path) + " = '" + each.value + "'";
    if (each.stored != nullptr) {
      EXPECT_EQ(schemas.checked(each.kind, each.path, each.value), each.stored) << what;
      continue;
    }
    try {
      schemas.checked(each.kind, each.path, each.value);
      ADD_FAILURE() << "taken: " << what;
    } catch (const persist::InvalidValue& error) {
      EXPECT_THAT(error.what(), HasSubstr(std::string("persist: '") + each.path + "' " + each.rule))
          << what;
      EXPECT_THAT(error.what(), HasSubstr("(schema " + file + "); nothing was written")) << what;
      if (std::string(each.value).size() > 3) {
        // The value is nowhere in the message; the file's name, which may hold any digits, aside.
        std::string message = error.what();
        message.erase(message.find(file), file.size());
        EXPECT_THAT(message, Not(HasSubstr(each.value))) << what;
      }
    }
  }
}

}  // namespace
