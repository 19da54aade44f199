// A child process for the fault and power-loss tests: THREADS threads each make COUNT writes
// through vimo to the store the settings name, the even threads plain values, the odd ones
// secrets. Write i of thread t goes to churn/t/(i % PATHS) with the value "i" followed by
// PADDING bytes 'x'. After each write it prints "ok", "unknown" (the store could not tell whether
// it was stored) or "failed", then t/(i % PATHS) and i, and for a write that did not succeed what
// the store said. With BATCH 1, write i of thread t is one batch that stores "i" and its padding
// at every churn/t/p, reported as t/* i.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "persist/store.h"
#include "vimo/vimo.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: churn_writer THREADS COUNT PATHS [PADDING [BATCH]]\n");
    return 2;
  }
  const long threads = std::strtol(argv[1], nullptr, 10);
  const long count = std::strtol(argv[2], nullptr, 10);
  const long paths = std::strtol(argv[3], nullptr, 10);
  const std::string padding(argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 0, 'x');
  const bool batches = argc > 5 && std::string(argv[5]) == "1";
  std::vector<std::thread> writers;
  for (long t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (long i = 0; i < count; ++i) {
        const std::string name =
            std::to_string(t) + "/" + (batches ? std::string("*") : std::to_string(i % paths));
        const std::string path = "churn/" + name;
        const std::string value = std::to_string(i) + padding;
        const persist::Kind kind = t % 2 == 0 ? persist::Kind::plain : persist::Kind::secret;
        std::string outcome = "ok";
        std::string message;
        try {
          if (batches) {
            std::vector<persist::Write> batch;
            for (long p = 0; p < paths; ++p) {
              batch.push_back(persist::Write::set(
                  kind, "churn/" + std::to_string(t) + "/" + std::to_string(p), value));
            }
            persist::currentStore()->apply(batch);
          } else if (kind == persist::Kind::plain) {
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
