// A store that answers every read with the text a test or fuzzer chose, and records nothing, so
// that it allocates only the copy of that text it returns.
#pragma once

#include <string>

#include "persist/store.h"

namespace vimo_test {

class AnsweringStore final : public persist::Store {
 public:
  void registerClient(const std::string&) override {}
  void unregisterClient() override {}
  std::string get(persist::Kind, const std::string&, bool&) override { return answer; }
  bool set(persist::Kind, const std::string&, const std::string&) override { return true; }

  std::string answer;
};

}  // namespace vimo_test
