// A scope in which vimo talks to the recording doubles.
#pragma once

#include <memory>

#include "recording.h"

namespace vimo_test {

/// Installs the recording store and trace (tracing on, level 1), closes any open session and
/// starts with an empty journal; restores the previous store and quiet tracing afterwards.
class Recorded {
 public:
  Recorded();
  ~Recorded();
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;

  std::shared_ptr<Journal> journal = std::make_shared<Journal>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>(journal);
  std::shared_ptr<RecordingTrace> trace = std::make_shared<RecordingTrace>(journal);

 private:
  std::shared_ptr<persist::Store> previous_;
};

}  // namespace vimo_test
