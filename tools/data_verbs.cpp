// The commands that move data in bulk: watch, export and import.
#include "verbs.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>

#include "json_export.h"
#include "terminal.h"

namespace vimo_tool {

using persist::Kind;

namespace {

// The stack whose feed a command follows: the stack, or with --layer that layer's store alone.
std::shared_ptr<persist::StackStore> followedStack(const Stores& stores) {
  if (stores.layer == nullptr) {
    return stores.stack;
  }
  return std::make_shared<persist::StackStore>(
      std::vector<persist::Layer>{{stores.layer->name, stores.layer->store, true, false}});
}

// A position as JSON: a number where it is one, else the stack's text.
std::string positionJson(const std::string& position) {
  return position.find_first_not_of("0123456789") == std::string::npos ? position
                                                                       : jsonString(position);
}

// The name a change has in watch's output: the command that makes it.
std::string changeName(const persist::Change& change) {
  return std::string(change.removed ? "unset" : "set") +
         (change.kind == Kind::secret ? "-secret" : "");
}

std::string changeText(const CommandLine& line, const persist::Change& change,
                       const std::string& position) {
  const bool valued = change.kind == Kind::plain && !change.removed;
  if (line.has(Option::json)) {
    return "{\"position\":" + positionJson(position) + ",\"change\":\"" + changeName(change) +
           "\",\"path\":" + vimo_tool::jsonBytes(change.path) +
           (valued ? ",\"value\":" + vimo_tool::jsonBytes(change.value) : "") + "}\n";
  }
  if (line.has(Option::null)) {
    return position + '\0' + changeName(change) + '\0' + change.path + '\0' + change.value + '\0';
  }
  return position + " " + changeName(change) + " " + change.path +
         (valued ? " " + change.value : "") + "\n";
}

}  // namespace

// Prints each change under the prefix as it is committed, until a stop is requested. Every
// change is printed with its position, so that a later watch resumes after the last one seen;
// in a stack, the changes that show, each with the position of every layer's feed.
int watchChanges(const Stores& stores, const CommandLine& line) {
  requireStore(*stores.chosen);
  const std::shared_ptr<persist::StackStore> stack = followedStack(stores);
  constexpr std::size_t batch = 1000;
  constexpr std::chrono::milliseconds wait{100};  // how long a stop request may wait
  const std::string prefix = line.operand(0);
  persist::StackPosition position;
  if (line.has(Option::from)) {
    try {
      position = stack->positionOf(line.value(Option::from));
    } catch (const std::invalid_argument& error) {
      throw UsageError{stack->layers().size() == 1
                           ? std::string("--from needs a POSITION, a whole number as watch "
                                         "prints it")
                           : std::string("--from needs a POSITION as watch prints it: ") +
                                 error.what()};
    }
  }
  if (!line.has(Option::from)) {
    position = stack->stackFeedEnd();
  }
  vimo_tool::catchStopRequests();
  std::fprintf(stderr, "vimo: watching the changes after position %s\n",
               stack->positionText(position).c_str());
  if (line.has(Option::json)) {  // a script learns where it starts from its standard output
    put("{\"watching\":{\"after\":" + positionJson(stack->positionText(position)) + "}}\n");
    flushOutput();
  }
  while (!vimo_tool::stopRequested()) {
    const persist::StackFeed feed = stack->stackChangesAfter(position, batch, wait);
    for (const persist::StackChange& change : feed.changes) {
      if (change.change.path.compare(0, prefix.size(), prefix) == 0) {
        put(changeText(line, change.change, stack->positionText(change.after)));
      }
    }
    position = feed.end;
    flushOutput();
  }
  return exitOk;
}

namespace {

// How to back up the secrets that export leaves out, as the store that holds them keeps them:
// beside a key file, or sealed for the user's logon under a registry key; nothing for a store that
// keeps them in neither.
std::string secretsBackup(persist::Store& own) {
  bool sealedForLogon = false;
  for (const auto& [name, place] : own.places()) {
    if (name == "key file") {
      return "; to back up secrets, copy the store together with its key file (see vimo where)";
    }
    sealedForLogon = sealedForLogon || name == "secret attributes";
  }
  return sealedForLogon ? "; they are sealed for this user's logon, with no key file: to back them "
                          "up, copy the key of the secret attributes (see vimo where), which opens "
                          "for this user alone"
                        : "";
}

}  // namespace

// export: the attributes under the prefix; with --json, the feed's position read before them, so
// that a watch from there gives every change that the snapshot may lack (a change that lands
// while the export reads may come in both, which applying it again leaves as it is).
int exportAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  const bool json = line.has(Option::json);
  if (json) {
    const std::shared_ptr<persist::StackStore> stack = followedStack(stores);
    std::string position;
    try {
      position = "\"position\":" + positionJson(stack->positionText(stack->stackFeedEnd())) + ",";
    } catch (const persist::NotSupported&) {
      // a store without a feed has no position to give
    }
    put("{" + position + "\"attributes\":[");
  } else {
    put(std::string(vimo_tool::exportHeader) + "\n");
  }
  bool first = true;
  for (const std::string& path : store.list(Kind::plain, line.operand(0))) {
    bool found = false;
    const std::string value = store.get(Kind::plain, path, found);
    if (found) {  // else removed since the listing
      put(json ? (first ? "" : ",") + attributeJson(path, value)
               : vimo_tool::exportRecord(path, value));
      first = false;
    }
  }
  if (json) {
    put("]}\n");
  }
  const std::size_t secrets = store.list(Kind::secret, line.operand(0)).size();
  if (secrets > 0) {
    std::fprintf(stderr, "vimo: %zu secret%s left out of the export%s\n", secrets,
                 secrets == 1 ? " was" : "s were", secretsBackup(stores.own()).c_str());
  }
  return exitOk;
}

namespace {

// The most that import takes: it holds every record until the whole input has been checked, so
// that a bad file imports nothing.
constexpr std::size_t largestImport = std::size_t{64} << 20U;

// The limits of an import into `store`: the store's own on a path and a value where it has them,
// else only the bound of the whole input.
vimo_tool::ExportLimits importLimits(persist::Store& store) {
  const persist::Description described = store.describe();
  return {largestImport, std::min(largestImport, described.longestPath),
          std::min(largestImport, described.longestValue)};
}

// The whole input, refused once it is longer than `limit`.
std::string readBounded(const ExportSource& source, std::size_t limit) {
  std::string text;
  constexpr std::size_t chunk = 65536;
  for (std::size_t got = chunk; got > 0;) {
    const std::size_t kept = text.size();
    text.resize(kept + chunk);
    got = source(&text[kept], chunk);
    text.resize(kept + got);
    if (text.size() > limit) {
      throw BadExport("larger than the " + std::to_string(limit) + " bytes that an import takes");
    }
  }
  return text;
}

}  // namespace

int importAttributes(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  const std::string& name = line.operands[0];
  const std::string shown =
      name == "-" ? std::string("standard input") : vimo_tool::printable(name);
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(nullptr, std::fclose);
  if (name != "-") {
    file.reset(std::fopen(name.c_str(), "rb"));
    if (file == nullptr) {
      throw Failure(errorText("cannot open " + shown, errno));
    }
  }
  std::FILE* const input = name == "-" ? stdin : file.get();
  const vimo_tool::ExportSource source = [&](char* into, std::size_t size) {
    const std::size_t got = std::fread(into, 1, size, input);
    if (got < size && std::ferror(input) != 0) {
      throw Failure(errorText("cannot read " + shown, errno));
    }
    return got;
  };
  std::vector<std::pair<std::string, std::string>> records;
  try {
    const ExportLimits limits = importLimits(store);
    records = line.has(Option::json) ? parseJsonExport(readBounded(source, limits.input), limits)
                                     : readExport(source, limits);
  } catch (const vimo_tool::BadExport& error) {
    throw Failure(shown + ", " + error.what() + "; nothing was imported");
  }
  std::vector<persist::Write> writes;
  writes.reserve(records.size());
  for (auto& [path, value] : records) {
    std::string stored = layerChecked(stores, path, value);
    writes.push_back(persist::Write::set(Kind::plain, std::move(path), std::move(stored)));
  }
  // One change, unless the store takes fewer in one: then nothing is sent, or with --in-parts the
  // import goes in parts as large as the store takes.
  const std::size_t largestPart = store.describe().longestBatch;
  if (writes.size() > largestPart) {
    if (!line.has(Option::inParts)) {
      throw Failure(shown + " holds " + std::to_string(writes.size()) +
                    " attributes, more than the " + std::to_string(largestPart) +
                    " that the store changes in one; nothing was imported (--in-parts imports "
                    "it in parts of that size, which are not one change)");
    }
    const std::size_t parts = (writes.size() + largestPart - 1) / largestPart;
    std::fprintf(stderr, "vimo: importing in %zu parts of at most %zu attributes: not one change\n",
                 parts, largestPart);
    for (std::size_t part = 0; part < parts; ++part) {
      const auto first = writes.begin() + static_cast<std::ptrdiff_t>(part * largestPart);
      const auto last = writes.begin() + static_cast<std::ptrdiff_t>(
                                             std::min(writes.size(), (part + 1) * largestPart));
      try {
        store.apply(std::vector<persist::Write>(first, last));
      } catch (const std::exception&) {
        std::fprintf(stderr, "vimo: %zu of the %zu parts were imported before this failure\n", part,
                     parts);
        throw;
      }
    }
    return exitOk;
  }
  try {
    store.apply(writes);
  } catch (const persist::NotSupported&) {
    // A store that cannot change several attributes together takes them one by one.
    applyOneByOne(store, writes, "attributes");
  }
  return exitOk;
}

}  // namespace vimo_tool
