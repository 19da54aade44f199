// A child process for the registry store's persistence test: `write` stores a fixed table of plain
// and secret attributes through vimo in the store that VIMO_STORE names; `read` reads every one
// back and prints each that differs. Exit status 0 when all is well, 1 otherwise, 2 for a wrong
// command line.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "vimo/vimo.h"

namespace {

struct Attribute {
  bool secret;
  std::string path;
  std::string value;
};

std::vector<Attribute> table() {
  std::string pattern;
  for (int i = 0; i < 64 * 1024; ++i) {
    pattern += static_cast<char>(i * 7 % 256);
  }
  return {
      {false, "a:/text", "PLAIN-MARKER-1234"},
      {false, "A:/text", "the same path in another case"},
      {false, "", "the empty path"},
      {false, "a:/empty", ""},
      {false, std::string("a:/\0zero", 8), std::string("v\0w\0", 4)},
      {false, "a:/64KiB", pattern},
      {true, "account:/token", "SECRET-MARKER-5678"},
      {true, "a:/text", std::string("secret\0bytes\xff", 13)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "write") != 0 && std::strcmp(argv[1], "read") != 0)) {
    std::fprintf(stderr, "usage: registry_round_trip write|read\n");
    return 2;
  }
  const bool writing = std::strcmp(argv[1], "write") == 0;
  int wrong = 0;
  try {
    for (const Attribute& a : table()) {
      if (writing) {
        a.secret ? vimo::writeSecret(a.path, a.value) : vimo::write(a.path, a.value);
      } else if ((a.secret ? vimo::readSecret(a.path) : vimo::read(a.path)) != a.value) {
        std::printf("differs: %s%s\n", a.secret ? "secret " : "", a.path.c_str());
        ++wrong;
      }
    }
    vimo::disconnect();
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return wrong == 0 ? 0 : 1;
}
