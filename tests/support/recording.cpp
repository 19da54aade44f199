// The recording doubles.
#include "recording.h"

#include <algorithm>
#include <utility>

namespace vimo_test {

void Journal::add(Call call) {
  const std::lock_guard<std::mutex> guard(mutex_);
  calls_.push_back(std::move(call));
}

std::vector<Call> Journal::calls() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return calls_;
}

std::vector<std::string> Journal::texts() const {
  std::vector<std::string> result;
  // `calls()` takes the lock and returns a copy. Taking the mutex here as well would deadlock, as
  // it is not recursive.
  for (const Call& call : calls()) {
    result.push_back(call.text);
  }
  return result;
}

int Journal::count(const std::string& text) const {
  const auto all = texts();
  return static_cast<int>(std::count(all.begin(), all.end(), text));
}

void Journal::clear() {
  const std::lock_guard<std::mutex> guard(mutex_);
  calls_.clear();
}

// The hook runs before the entry is added and outside the journal's lock, so it can read the
// journal, which does not hold this call yet. If it throws, the call is not recorded.
void RecordingStore::record(Call call) {
  if (beforeCall) {
    beforeCall(call.text);
  }
  journal_->add(std::move(call));
}

void RecordingStore::registerClient(const std::string& name) { record(Call{"register " + name}); }

void RecordingStore::unregisterClient() { record(Call{"unregister"}); }

std::string RecordingStore::get(persist::Kind kind, const std::string& path, bool& found) {
  Call call{(kind == persist::Kind::secret ? "get-secret " : "get ") + path};
  // The address of the caller's own string, good only as long as that string lives.
  call.path = &path;
  call.foundOnEntry = found;
  record(std::move(call));
  // `found` keeps the value it came with; only its state on entry is recorded.
  return answer;
}

bool RecordingStore::set(persist::Kind kind, const std::string& path, const std::string& value) {
  Call call{(kind == persist::Kind::secret ? "set-secret " : "set ") + path + "=" + value};
  call.path = &path;
  call.value = &value;
  record(std::move(call));
  return setAnswer;
}

// Reaches the hook alone, as "enabled 1" for level 1, and leaves no entry in the journal.
void RecordingTrace::asked(int level, bool) {
  if (beforeCall) {
    beforeCall("enabled " + std::to_string(level));
  }
}

void RecordingTrace::made(const std::string& text) {
  Call call{"msg " + text};
  if (beforeCall) {
    beforeCall(call.text);
  }
  journal_->add(std::move(call));
}

// The text joins component, function and message; file, line and level travel as fields beside it,
// so comparisons of texts do not depend on them.
void RecordingTrace::write(const trace::Record& record) {
  Call call{"log " + record.component + " " + record.function + ": " + record.message};
  call.file = record.file;
  call.line = record.line;
  call.level = record.level;
  if (beforeCall) {
    beforeCall(call.text);
  }
  journal_->add(std::move(call));
}

}  // namespace vimo_test
