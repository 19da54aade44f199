// A child process for the registry store's feed tests: `registry_feed_writer KEY NAME COUNT`
// writes, through the registry store at KEY, the attributes w:/NAME/0 to w:/NAME/COUNT-1 in turn,
// each to its number, and removes every third one two writes after it. It may be killed at any
// point. Exit status 0 when all were written, 1 on a failure, 2 for a wrong command line.
#include <cstdio>
#include <exception>
#include <string>

#include "persist/registry_store.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_feed_writer KEY NAME COUNT\n");
    return 2;
  }
  try {
    persist::RegistryStore store(argv[1]);
    const std::string prefix = std::string("w:/") + argv[2] + "/";
    const int count = std::stoi(argv[3]);
    for (int i = 0; i < count; ++i) {
      store.set(persist::Kind::plain, prefix + std::to_string(i), std::to_string(i));
      if (i >= 2 && (i - 2) % 3 == 0) {
        store.remove(persist::Kind::plain, prefix + std::to_string(i - 2));
      }
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "registry_feed_writer: %s\n", error.what());
    return 1;
  }
  return 0;
}
