// The store folder of the durable-store tests.
#include "store_folder.h"

#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace vimo_test {

std::string fileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

unsigned fileMode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777u;
}

void StoreFolderTest::SetUp() {
  std::string pattern = ::testing::TempDir() + "vimo-store-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  folder = pattern;
  location = {folder + "/data/attributes.db", folder + "/config/secret.key"};
}

void StoreFolderTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

ChildOptions StoreFolderTest::settings() const {
  return {{std::string(persist::storeVariable) + "=" + location.database,
           std::string(persist::keyFileVariable) + "=" + location.keyFile},
          "",
          ""};
}

std::string StoreFolderTest::query(const std::string& sql) const {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(location.database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
  std::string result;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* target, int, char** values, char**) {
        *static_cast<std::string*>(target) = values[0] != nullptr ? values[0] : "";
        return 1;
      },
      &result, nullptr);
  sqlite3_close(db);
  return result;
}

}  // namespace vimo_test
