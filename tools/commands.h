// The command table of the vimo tool: its commands, options and exit codes. The tool's help, its
// man page and its shell completion are all made from this table, so they cannot drift apart.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vimo_tool {

enum class Option {
  store,
  trace,
  help,
  version,
  fallback,
  allowEmpty,
  secret,
  secrets,
  from,
  null,
  json,
  ifValue,
  ifMissing,
  prefix,
  layer,
  showOrigin,
  type,
  values,
  inParts
};

/// What the shell completes for an operand or an option's value.
enum class Completes {
  nothing,
  file,     ///< a file name
  path,     ///< a path of the store: a secret's when the command line has --secret or --secrets
  pairs,    ///< a path at every other operand, from the first (PATH VALUE pairs)
  secret,   ///< a path of the store's secrets
  command,  ///< a command of this table
  type,     ///< a type of --type
};

struct OptionInfo {
  Option option;
  const char* name;      ///< the long name, without "--"
  char letter;           ///< the short name, or 0
  const char* argument;  ///< the name of its value, or nullptr for a flag
  Completes completes;   ///< what the shell completes for its value
  const char* help;
};

struct VerbInfo {
  const char* name;
  const char* operands;  ///< as the usage shows them, e.g. "PATH [--default VALUE]"
  std::size_t minOperands;
  std::size_t maxOperands;
  std::vector<Option> options;  ///< the options of this command besides the global ones
  Completes completes;          ///< what the shell completes for its operands
  const char* help;
};

struct ExitCode {
  int code;
  const char* meaning;
};

/// A part of the manual that is longer than the help shows: a title and its paragraphs.
struct ManualSection {
  const char* title;
  std::vector<const char*> paragraphs;
};

const std::vector<OptionInfo>& allOptions();
const std::vector<VerbInfo>& allVerbs();
const std::vector<ExitCode>& exitCodes();
/// The manual's sections before its exit status, and those after it.
const std::vector<ManualSection>& manualSections();
const std::vector<ManualSection>& manualClosingSections();

/// The options every command takes.
bool isGlobal(Option option);
const OptionInfo& info(Option option);
/// The command named `name`, or nullptr.
const VerbInfo* findVerb(const std::string& name);

/// The text of `vimo --help`.
std::string helpText();
/// The part of the help that describes `verb`: `vimo help VERB` and `vimo VERB --help`.
std::string verbHelpText(const VerbInfo& verb);

}  // namespace vimo_tool
