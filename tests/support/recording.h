// Recording doubles for the store and the trace library: every call, in order, in one journal.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "persist/store.h"
#include "trace/trace_sink.h"

namespace vimo_test {

/// One call into a stand-in. `text` reads like "register vimo", "get a:/b", "set a:/b=v",
/// "msg Disconnect vimo" or "log VIMO vimo::disconnect: Disconnect vimo".
struct Call {
  explicit Call(std::string callText) : text(std::move(callText)) {}

  std::string text;
  const std::string* path = nullptr;   ///< the path object the store received
  const std::string* value = nullptr;  ///< the value object the store received
  bool foundOnEntry = false;           ///< the found flag as a get received it
  std::string file;                    ///< the source file of a trace record
  int line = 0;                        ///< the source line of a trace record
  int level = 0;                       ///< the level of a trace record
};

/// The calls of all doubles in the order they happened. Thread-safe.
class Journal {
 public:
  void add(Call call);
  std::vector<Call> calls() const;
  /// The texts of all calls, in order.
  std::vector<std::string> texts() const;
  /// How many calls have exactly `text`.
  int count(const std::string& text) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

/// A store that journals every call. `beforeCall` runs first with the call's text and may throw
/// to make the store fail; gets answer `answer`, sets answer `setAnswer`.
class RecordingStore final : public persist::Store {
 public:
  explicit RecordingStore(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void registerClient(const std::string& name) override;
  void unregisterClient() override;
  std::string get(persist::Kind kind, const std::string& path, bool& found) override;
  bool set(persist::Kind kind, const std::string& path, const std::string& value) override;

  std::function<void(const std::string&)> beforeCall;
  std::string answer = "stored value";
  bool setAnswer = true;

 private:
  void record(Call call);

  std::shared_ptr<Journal> journal_;
};

/// A trace sink that journals made messages and written records. `beforeCall` runs first in each
/// of the three trace functions, with "enabled <level>" or the text the call journals, and may
/// throw to make that function fail.
class RecordingTrace final : public trace::Sink {
 public:
  explicit RecordingTrace(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

  void asked(int level, bool enabled) override;
  void made(const std::string& text) override;
  void write(const trace::Record& record) override;

  std::function<void(const std::string&)> beforeCall;

 private:
  std::shared_ptr<Journal> journal_;
};

}  // namespace vimo_test
