// The trace functions, the enabled level and the default sink.
#include "trace/trace.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>

#include "trace/trace_sink.h"

struct KelTrcMessage {
  std::string text;
  int level;
};

namespace trace {
namespace {

int levelFromEnvironment() {
  const char* text = std::getenv(levelVariable);
  return text == nullptr ? 0 : std::atoi(text);
}

std::atomic<int>& enabledLevel() {
  static std::atomic<int> value{levelFromEnvironment()};
  return value;
}

// The level last asked for on this thread: it is the level of the next record made here.
thread_local int askedLevel = 0;

// Opens the trace file to append to it, or answers nullptr (the records then go to stderr). On
// POSIX it is created owner-only, whatever the umask; a link planted at its name is not followed,
// and only a regular file of this user is taken (a fifo would hang, another user's file would
// receive this user's records).
std::FILE* openAppending(const char* path) {
#if defined(_WIN32)
  return std::fopen(path, "a");
#else
  const int descriptor =
      ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    return nullptr;
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
      status.st_uid != ::geteuid()) {
    ::close(descriptor);
    return nullptr;
  }
  std::FILE* file = ::fdopen(descriptor, "a");
  if (file == nullptr) {
    ::close(descriptor);
  }
  return file;
#endif
}

// Writes each record as one line to stderr or, when the setting names one, to a file.
class LineSink final : public Sink {
 public:
  LineSink() {
    const char* path = std::getenv(fileVariable);
    if (path != nullptr && *path != '\0') {
      file_ = openAppending(path);
    }
  }
  ~LineSink() override {
    if (file_ != nullptr) {
      std::fclose(file_);
    }
  }

  void write(const Record& record) override {
    const std::string line = formatRecord(record);
    std::FILE* out = file_ != nullptr ? file_ : stderr;
    const std::lock_guard<std::mutex> guard(mutex_);
    std::fprintf(out, "%s\n", line.c_str());
    std::fflush(out);
  }

 private:
  std::FILE* file_ = nullptr;
  std::mutex mutex_;
};

std::shared_ptr<Sink>& installedSink() {
  static std::shared_ptr<Sink> sink = std::make_shared<LineSink>();
  return sink;
}

std::string utcTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                          time.time_since_epoch() % std::chrono::seconds(1))
                          .count();
  std::tm parts{};
#if defined(_WIN32)
  gmtime_s(&parts, &seconds);
#else
  gmtime_r(&seconds, &parts);
#endif
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  char result[48];
  std::snprintf(result, sizeof result, "%.*s.%03dZ", static_cast<int>(length), text,
                static_cast<int>(millis));
  return result;
}

}  // namespace

Sink::~Sink() = default;
void Sink::asked(int, bool) {}
void Sink::made(const std::string&) {}

void setLevel(int level) { enabledLevel().store(level); }

int level() { return enabledLevel().load(); }

void setSink(std::shared_ptr<Sink> sink) {
  installedSink() = sink != nullptr ? std::move(sink) : std::make_shared<LineSink>();
}

std::string formatRecord(const Record& record) {
  return utcTime(record.time) + " " + record.component + " " + std::to_string(record.level) + " " +
         record.function + " " + record.file + ":" + std::to_string(record.line) + " " +
         record.message;
}

}  // namespace trace

int trace_enabled(int level) {
  trace::askedLevel = level;
  const bool enabled = level > 0 && level <= trace::level();
  trace::installedSink()->asked(level, enabled);
  return enabled ? 1 : 0;
}

KelTrcMessage* kel_trc_msg(const char* text) {
  auto message = std::make_unique<KelTrcMessage>(KelTrcMessage{text, trace::askedLevel});
  trace::installedSink()->made(message->text);
  return message.release();
}

void kel_trc_log(const char* file, int line, const char* function, const char* component,
                 KelTrcMessage* message) {
  const std::unique_ptr<KelTrcMessage> owned(message);
  trace::Record record{std::chrono::system_clock::now(),
                       component,
                       owned->level,
                       function,
                       file,
                       line,
                       std::move(owned->text)};
  trace::installedSink()->write(record);
}
