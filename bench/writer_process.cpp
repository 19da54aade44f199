// The other process of the feed's latency benchmark: for each byte read from standard input it
// sets an attribute of the store DATABASE (key file KEY_FILE) to a new value, and answers with the
// steady clock's time just before the set, in nanoseconds, one line each.
#include <chrono>
#include <cstdio>
#include <string>

#include "persist/sqlite_store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: feed_writer DATABASE KEY_FILE\n");
    return 2;
  }
  persist::SqliteStore store(persist::SqliteLocation{argv[1], argv[2]});
  long count = 0;
  while (std::fgetc(stdin) != EOF) {
    const auto before = std::chrono::steady_clock::now().time_since_epoch();
    store.set(persist::Kind::plain, "feed:/latency", std::to_string(++count));
    std::printf("%lld\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(before).count()));
    std::fflush(stdout);
  }
  return 0;
}
