// The command line of the vimo tool: options anywhere, checked against the command table.
#include "verbs.h"

#include <getopt.h>

#include <algorithm>
#include <stdexcept>

namespace vimo_tool {

using persist::Kind;

// Reads the options with getopt_long, in order, so that options may stand anywhere: before the
// command, between its operands or after them; "--" ends them.
CommandLine parseOptions(int argc, char** argv, std::vector<std::string>& words) {
  std::vector<option> longOptions;
  std::string shortOptions = "-:";  // operands in order, as code 1; ':' for a missing value
  // Long options answer from 256 up, clear of letters, ':', '?' and 1, the code of an operand:
  // --trace, whose enumerator is 1, comes back as 257 and is not taken for an operand.
  constexpr int longCode = 256;
  for (const vimo_tool::OptionInfo& entry : vimo_tool::allOptions()) {
    const int takes = entry.argument != nullptr ? required_argument : no_argument;
    longOptions.push_back({entry.name, takes, nullptr, longCode + static_cast<int>(entry.option)});
    if (entry.letter != 0) {
      shortOptions += entry.letter;
      shortOptions += entry.argument != nullptr ? ":" : "";
    }
  }
  // getopt_long finds the end of the array by this zero entry.
  longOptions.push_back({nullptr, 0, nullptr, 0});
  // Turns a code back into an Option, however it was spelled: 257 gives trace by subtraction, 'z'
  // is looked up by its letter and gives null.
  const auto optionOf = [&](int code) {
    if (code >= longCode) {
      return static_cast<Option>(code - longCode);
    }
    for (const vimo_tool::OptionInfo& entry : vimo_tool::allOptions()) {
      if (entry.letter == code) {
        return entry.option;
      }
    }
    throw std::logic_error("getopt_long gave an option that the table lacks");
  };
  CommandLine line;
  ::opterr = 0;
  // A lone - counts as an operand, so the one in "set PATH -" reaches words too.
  for (int code = 0; (code = ::getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(),
                                           nullptr)) != -1;) {
    if (code == 1) {
      words.emplace_back(::optarg);
    } else if (code == ':') {
      const Option option = optionOf(::optopt);
      throw UsageError{dashed(option) + " needs a " + vimo_tool::info(option).argument};
    } else if (code == '?') {
      // A long code in optopt here means that a known flag was given a value, as in --json=1.
      if (::optopt >= longCode) {
        throw UsageError{dashed(optionOf(::optopt)) + " takes no value"};
      }
      if (::optopt != 0) {  // a short one, which may well be meant as a value such as -5
        throw UsageError{std::string("unknown option '-") + static_cast<char>(::optopt) +
                         "' (to pass an argument that starts with -, put -- before it)"};
      }
      // An unknown or ambiguous long option leaves optopt 0, so the word is taken from argv, just
      // before optind; --colour=red is shown as --colour.
      const std::string given = argv[::optind - 1];
      throw UsageError{"unknown option '" + vimo_tool::printable(given.substr(0, given.find('='))) +
                       "'"};
    } else {
      const Option option = optionOf(code);
      // A flag stores an empty string, so its key alone marks it as given; of a repeated option
      // the last value stays.
      line.options[option] = ::optarg != nullptr ? ::optarg : "";
    }
  }
  // With no "--", optind equals argc by now and this adds nothing.
  words.insert(words.end(), argv + ::optind, argv + argc);
  return line;
}

// Checks the command and its operands and options against the command table.
void checkCommand(CommandLine& line, const std::vector<std::string>& words) {
  if (words.empty()) {
    throw UsageError{"no command given"};
  }
  line.verb = vimo_tool::findVerb(words[0]);
  if (line.verb == nullptr) {
    throw UsageError{"unknown command '" + vimo_tool::printable(words[0]) + "'"};
  }
  const vimo_tool::VerbInfo& verb = *line.verb;
  line.operands.assign(words.begin() + 1, words.end());
  // The checks below lean on these bounds: set has at least two operands, and unset, lock and
  // unlock have none or one.
  if (line.operands.size() < verb.minOperands || line.operands.size() > verb.maxOperands) {
    throw UsageError{std::string("wrong number of arguments: vimo ") + verb.name +
                     (*verb.operands != '\0' ? " " : "") + verb.operands};
  }
  for (const auto& given : line.options) {
    const Option option = given.first;
    bool fits = vimo_tool::isGlobal(option);
    for (const Option own : verb.options) {
      fits = fits || own == option;
    }
    if (!fits) {
      throw UsageError{dashed(option) + " does not go with " + verb.name};
    }
  }
  if (line.has(Option::null) && line.has(Option::json)) {
    throw UsageError{"--null and --json do not go together"};
  }
  // The name is a const char*, so one side must be a std::string for the characters to be compared
  // and not the pointers.
  if (verb.name == std::string("set")) {
    if (line.operands.size() % 2 != 0) {
      throw UsageError{"set takes a VALUE for every PATH"};
    }
    // Standard input can be read to its end only once, so a second - would have nothing left to
    // store.
    if (std::count(line.operands.begin(), line.operands.end(), "-") > 1) {
      throw UsageError{"set reads standard input for one VALUE at most"};
    }
    if (line.has(Option::ifValue) && line.has(Option::ifMissing)) {
      throw UsageError{"--if-value and --if-missing do not go together"};
    }
    if ((line.has(Option::ifValue) || line.has(Option::ifMissing)) && line.operands.size() > 2) {
      throw UsageError{"a set with a condition takes one PATH VALUE"};
    }
  }
  const std::string name = verb.name;
  if (name == "unset" || name == "lock" || name == "unlock") {
    // Equal answers mean both or neither: "unset --prefix a:/ a:/b" gives true and true, a bare
    // "unset" false and false, and both are refused.
    if (line.has(Option::prefix) == (line.operands.size() == 1)) {
      throw UsageError{name + " takes a PATH or --prefix PREFIX"};
    }
  }
  // Every path starts with the empty string, so an unset variable in a script could otherwise
  // empty the store.
  if (name == "unset" && line.has(Option::prefix) && line.value(Option::prefix).empty()) {
    throw UsageError{"--prefix was given an empty PREFIX, which would remove every attribute"};
  }
  if ((name == "lock" || name == "unlock") && !line.has(Option::layer)) {
    throw UsageError{name + " needs --layer NAME: a lock lives in the layer that sets it"};
  }
  // list takes all three of these options, so the table check above lets the pairs through and
  // they are refused here.
  if (line.has(Option::values)) {
    for (const Option other : {Option::showOrigin, Option::secrets}) {
      if (line.has(other)) {
        throw UsageError{"--values does not go with " + dashed(other)};
      }
    }
  }
  // layer is global, fallback comes with get and secrets with list, so one loop serves both
  // commands.
  if (line.has(Option::showOrigin)) {
    for (const Option other : {Option::layer, Option::fallback, Option::secrets}) {
      if (line.has(other)) {
        throw UsageError{"--show-origin does not go with " + dashed(other)};
      }
    }
  }
  if (line.has(Option::layer) && line.value(Option::layer).empty()) {
    throw UsageError{"--layer was given an empty NAME"};
  }
}

}  // namespace vimo_tool
