// A child process for the fault and power-loss tests: THREADS threads each make COUNT writes
// through vimo to the store the settings name, the even threads plain values, the odd ones
// secrets. Write i of thread t goes to churn/t/(i % PATHS) with the value "i" followed by
// PADDING bytes 'x'. After each write it prints "ok", "unknown" (the store could not tell whether
// it was stored) or "failed", then t/(i % PATHS) and i, and for a write that did not succeed what
// the store said.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "persist/store.h"
#include "vimo/vimo.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::fprintf(stderr, "usage: churn_writer THREADS COUNT PATHS [PADDING]\n");
    return 2;
  }
  const long threads = std::strtol(argv[1], nullptr, 10);
  const long count = std::strtol(argv[2], nullptr, 10);
  const long paths = std::strtol(argv[3], nullptr, 10);
  const std::string padding(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0, 'x');
  std::vector<std::thread> writers;
  for (long t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (long i = 0; i < count; ++i) {
        const std::string name = std::to_string(t) + "/" + std::to_string(i % paths);
        const std::string path = "churn/" + name;
        const std::string value = std::to_string(i) + padding;
        std::string outcome = "ok";
        std::string message;
        try {
          if (t % 2 == 0) {
            vimo::write(path, value);
          } else {
            vimo::writeSecret(path, value);
          }
        } catch (const persist::OutcomeUnknown& error) {
          outcome = "unknown";
          message = error.what();
        } catch (const std::exception& error) {
          outcome = "failed";
          message = error.what();
        }
        std::printf("%s %s %ld%s%s\n", outcome.c_str(), name.c_str(), i, message.empty() ? "" : " ",
                    message.c_str());
        std::fflush(stdout);
      }
    });
  }
  for (auto& writer : writers) {
    writer.join();
  }
  vimo::disconnect();
  return 0;
}
