// The commands of the vimo tool, one function each, grouped by what they do: reading, writing,
// moving data in bulk, and the schemas. Each returns its exit code.
#pragma once

#include <string>
#include <vector>

#include "tool_context.h"

namespace vimo_tool {

/// Reads the options in order, so that they may stand anywhere; the other words in `words`.
CommandLine parseOptions(int argc, char** argv, std::vector<std::string>& words);
/// Checks the command, its operands and its options against the command table.
void checkCommand(CommandLine& line, const std::vector<std::string>& words);

int getWithOrigin(persist::StackStore& stack, const CommandLine& line);
int getAttribute(persist::Store& store, const CommandLine& line, persist::Kind kind);
int listPaths(const Stores& stores, const CommandLine& line);
int showPlaces(persist::Store& store, const CommandLine& line);
int describePath(const Stores& stores, const CommandLine& line);

int setAttributes(const Stores& stores, const CommandLine& line);
int setSecret(const CommandLine& line);
int unsetAttributes(const Stores& stores, const CommandLine& line);
int resetPath(const Stores& stores, const CommandLine& line);
int changeLock(const Stores& stores, const CommandLine& line, bool lock);
int compactStore(const Stores& stores);

int watchChanges(const Stores& stores, const CommandLine& line);
int exportAttributes(const Stores& stores, const CommandLine& line);
int importAttributes(const Stores& stores, const CommandLine& line);

int listSchemas(const Stores& stores, const CommandLine& line);
int checkValues(const Stores& stores, const CommandLine& line);

}  // namespace vimo_tool
