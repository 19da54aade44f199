// A child process for the durable-store tests that holds the store open across two rounds of
// writes. It writes PREFIX/before/0..9, then lets READERS threads wait on the change feed at once,
// so that the store opens a connection for each, and prints "ready". Once the file GO exists it
// writes PREFIX/after/0..9 and prints "done"; once GO.end exists it closes the store and exits 0.
// Each write is printed as its path once it has returned. Exits 1, printing why, on an error or
// when a file it waits for does not come within 30 s.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "persist/sqlite_store.h"

namespace {

void writeTen(persist::SqliteStore& store, const std::string& prefix) {
  for (int i = 0; i < 10; ++i) {
    const std::string path = prefix + "/" + std::to_string(i);
    store.set(persist::Kind::plain, path, "value " + path);
    std::printf("%s\n", path.c_str());
    std::fflush(stdout);
  }
}

bool waitForFile(const std::string& file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::access(file.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: store_holder PREFIX GO READERS\n");
    return 2;
  }
  const std::string prefix = argv[1];
  const std::string go = argv[2];
  const long readers = std::strtol(argv[3], nullptr, 10);
  try {
    persist::SqliteStore store(persist::SqliteLocation::fromEnvironment());
    writeTen(store, prefix + "/before");
    // Each waiting read holds a connection for its whole wait, so the waits overlap and the store
    // opens a connection for each.
    const std::uint64_t end = store.feedEnd();
    std::vector<std::thread> threads;
    for (long r = 0; r < readers; ++r) {
      threads.emplace_back(
          [&store, end] { store.changesAfter(end, 1, std::chrono::milliseconds(300)); });
    }
    for (auto& thread : threads) {
      thread.join();
    }
    std::printf("ready\n");
    std::fflush(stdout);
    if (!waitForFile(go)) {
      std::printf("no %s\n", go.c_str());
      return 1;
    }
    writeTen(store, prefix + "/after");
    std::printf("done\n");
    std::fflush(stdout);
    if (!waitForFile(go + ".end")) {
      std::printf("no %s.end\n", go.c_str());
      return 1;
    }
  } catch (const std::exception& error) {
    std::printf("failed: %s\n", error.what());
    return 1;
  }
  return 0;
}
