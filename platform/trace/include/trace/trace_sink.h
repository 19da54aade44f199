// SPDX-License-Identifier: MIT
// Control of the trace library: the enabled level and where records go.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "trace/trace_export.h"

namespace trace {

/// The environment variable holding the enabled level (records of this level and below are
/// written); read once, on the first trace_enabled call. Unset or not a number means 0: off.
inline constexpr const char* levelVariable = "VIMO_TRACE_LEVEL";

/// The environment variable naming a file that records are appended to instead of stderr.
inline constexpr const char* fileVariable = "VIMO_TRACE_FILE";

/// One trace record as kel_trc_log receives it.
struct Record {
  std::chrono::system_clock::time_point time;
  std::string component;
  int level = 0;
  std::string function;
  std::string file;
  int line = 0;
  std::string message;
};

/// Receives every call into the trace library, in the order of the calls.
class TRACE_EXPORT Sink {
 public:
  Sink() = default;
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  virtual ~Sink();

  /// trace_enabled was asked for `level` and answers `enabled`.
  virtual void asked(int level, bool enabled);
  /// kel_trc_msg made a message of `text`.
  virtual void made(const std::string& text);
  /// kel_trc_log writes `record`. An exception thrown here leaves kel_trc_log.
  virtual void write(const Record& record) = 0;
};

/// Overrides the enabled level taken from the environment.
TRACE_EXPORT void setLevel(int level);

/// Returns the enabled level.
TRACE_EXPORT int level();

/// Sends records to `sink` from now on; nullptr restores the default (stderr or the trace file).
/// Not to be called while another thread is inside a trace function.
TRACE_EXPORT void setSink(std::shared_ptr<Sink> sink);

/// Formats a record as its one line: "<UTC time> <component> <level> <function> <file>:<line>
/// <message>".
TRACE_EXPORT std::string formatRecord(const Record& record);

}  // namespace trace
