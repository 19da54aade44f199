// The checker: operations by path, then a depth-first search over the orders that real time
// allows, each step applied to the register and compared with the recorded outcome.
#include "support/linearizability.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace vimo_test {
namespace {

using Register = std::optional<std::string>;

// States tried beyond this many for one path: the history is too large to check.
constexpr std::size_t searchBound = 2000000;

// Serves as the return time of a call with unknown outcome, which so holds back no later
// operation, and as the neutral start of the searches for a minimum.
constexpr std::int64_t never = std::numeric_limits<std::int64_t>::max();

// The search for one path. `from` changes `done` and `knownLeft` on the way down and restores them
// on the way up, while `tried` and `exhausted` only accumulate, so each path needs a fresh Search.
struct Search {
  std::vector<const Operation*> operations;  // of one path, by invocation
  std::vector<bool> done;
  // Operations of known outcome not yet placed. Those of unknown outcome are not counted, since
  // they may never have taken effect and can be left out of the order.
  std::size_t knownLeft = 0;
  // What can still follow depends only on which operations are done and on the register's value,
  // so a pair met again has already failed: a success would have ended the search.
  std::set<std::pair<std::vector<bool>, Register>> tried;
  bool exhausted = false;

  static std::int64_t returnOf(const Operation& operation) {
    return operation.known ? operation.returned : never;
  }

  // The register after `operation` from `state`, if the operation's outcome allows that order.
  static std::optional<Register> step(const Operation& operation, const Register& state) {
    switch (operation.type) {
      case Operation::Type::set:
        return Register(operation.value);
      case Operation::Type::get:
        // A get must agree on presence and on value. One of unknown outcome never gets here,
        // because linearizabilityFault drops it.
        if (operation.succeeded != state.has_value() || (state && *state != operation.found)) {
          return std::nullopt;
        }
        return state;
      case Operation::Type::remove:
        if (operation.known && operation.succeeded != state.has_value()) {
          return std::nullopt;
        }
        // An allowed step that leaves the path absent: the outer optional is filled, the inner one
        // empty. `std::nullopt` would instead refuse the order.
        return Register();
      case Operation::Type::compareAndSet: {
        // Two empty optionals compare equal, so an empty `expected` matches only an absent path.
        // From state "a", expected "a" and value "b" give "b"; if the call is known to have
        // failed, that order is refused.
        const bool holds = state == operation.expected;
        if (operation.known && operation.succeeded != holds) {
          return std::nullopt;
        }
        return holds ? Register(operation.value) : state;
      }
    }
    return std::nullopt;
  }

  // Depth first: tries each operation that real time allows next, and returns true once all those
  // of known outcome are placed. The recursion goes at most one level deeper per operation.
  bool from(const Register& state) {
    if (knownLeft == 0) {
      return true;
    }
    if (!tried.emplace(done, state).second) {
      return false;
    }
    if (tried.size() > searchBound) {
      // The false returned here proves nothing about the history. The flag stops the loops of all
      // the callers and lets the report tell a search given up from a real contradiction.
      exhausted = true;
      return false;
    }
    // An operation may come next if none left undone returned before it was invoked.
    std::int64_t firstReturn = never;
    // With A at [0, 10], B at [5, 20] and C at [12, 30], the first return is 10: A or B may come
    // next, but not C, invoked at 12. Once A is done the first return is 20, and C may come before
    // B.
    for (std::size_t at = 0; at < operations.size(); ++at) {
      if (!done[at]) {
        firstReturn = std::min(firstReturn, returnOf(*operations[at]));
      }
    }
    for (std::size_t at = 0; at < operations.size() && !exhausted; ++at) {
      const Operation& operation = *operations[at];
      // Strictly greater: an operation invoked at the very instant another returned counts as
      // concurrent with it.
      if (done[at] || operation.invoked > firstReturn) {
        continue;
      }
      const std::optional<Register> next = step(operation, state);
      if (!next) {
        continue;
      }
      done[at] = true;
      knownLeft -= operation.known ? 1 : 0;
      const bool found = from(*next);
      // Undone before the result is looked at, so that the next candidate starts from the same
      // state as this one.
      knownLeft += operation.known ? 1 : 0;
      done[at] = false;
      if (found) {
        return true;
      }
    }
    return false;
  }
};

const char* nameOf(Operation::Type type) {
  switch (type) {
    case Operation::Type::set:
      return "set";
    case Operation::Type::get:
      return "get";
    case Operation::Type::remove:
      return "remove";
    case Operation::Type::compareAndSet:
      return "cas";
  }
  // Reached only by a number outside the enumeration, which fromLine would cast without a check.
  return "?";
}

// Times are shown from `start`, the earliest invocation of the whole history, in milliseconds cut
// to whole numbers: 2,700,000 ns prints as 2 ms.
std::string describe(const Operation& operation, std::int64_t start) {
  std::ostringstream text;
  text << "  client " << operation.client << " " << nameOf(operation.type);
  if (operation.type == Operation::Type::compareAndSet) {
    text << " " << operation.expected.value_or("(absent)") << "->" << operation.value;
  } else if (operation.type == Operation::Type::set) {
    text << " " << operation.value;
  }
  text << " [" << (operation.invoked - start) / 1000000 << " ms, ";
  if (!operation.known) {
    text << "unknown outcome]";
  } else {
    text << (operation.returned - start) / 1000000 << " ms] "
         << (operation.succeeded ? "yes" : "no");
    if (operation.type == Operation::Type::get && operation.succeeded) {
      text << " " << operation.found;
    }
  }
  return text.str() + "\n";
}

}  // namespace

std::int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Eleven fields, which fromLine reads by position, so both must change together. The type goes out
// as its number in the enumeration. A separate 1 or 0 tells whether `expected` is there, as an
// absent one and an empty string both write an empty field.
std::string toLine(const Operation& operation) {
  std::ostringstream line;
  line << static_cast<int>(operation.type) << '\t' << operation.client << '\t' << operation.path
       << '\t' << operation.value << '\t' << (operation.expected ? 1 : 0) << '\t'
       << operation.expected.value_or("") << '\t' << operation.known << '\t' << operation.succeeded
       << '\t' << operation.found << '\t' << operation.invoked << '\t' << operation.returned;
  return line.str();
}

Operation fromLine(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  // Two tabs in a row yield an empty field, so the later ones keep their positions. The last field
  // has no tab after it and is added below the loop.
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
    fields.push_back(line.substr(start, tab - start));
  }
  fields.push_back(line.substr(start));
  if (fields.size() != 11) {
    throw std::runtime_error("not an operation: " + line);
  }
  Operation operation;
  operation.type = static_cast<Operation::Type>(std::stoi(fields[0]));
  operation.client = std::stoi(fields[1]);
  operation.path = fields[2];
  operation.value = fields[3];
  if (fields[4] == "1") {
    operation.expected = fields[5];
  }
  operation.known = fields[6] == "1";
  operation.succeeded = fields[7] == "1";
  operation.found = fields[8];
  operation.invoked = std::stoll(fields[9]);
  operation.returned = std::stoll(fields[10]);
  return operation;
}

void History::add(const Operation& operation) {
  const std::lock_guard<std::mutex> guard(mutex_);
  operations_.push_back(operation);
}

// Returns a copy made under the lock, so the caller can go through it while other threads still
// add.
std::vector<Operation> History::operations() const {
  const std::lock_guard<std::mutex> guard(mutex_);
  return operations_;
}

// Checks each path on its own, as a separate register, and reports the first that fails in the
// order of the path names. The lists hold pointers into `history`, which must not change
// meanwhile.
std::string linearizabilityFault(const std::vector<Operation>& history) {
  std::map<std::string, std::vector<const Operation*>> paths;
  std::int64_t start = never;
  for (const Operation& operation : history) {
    start = std::min(start, operation.invoked);
    // A read of unknown outcome changed nothing and tells nothing.
    if (operation.known || operation.type != Operation::Type::get) {
      paths[operation.path].push_back(&operation);
    }
  }
  for (auto& [path, operations] : paths) {
    // The search looks at all the operations left, so its verdict does not need this order; it
    // makes the search try early calls first and the report read by time.
    std::sort(operations.begin(), operations.end(),
              [](const Operation* a, const Operation* b) { return a->invoked < b->invoked; });
    Search search;
    search.operations = operations;
    search.done.assign(operations.size(), false);
    search.knownLeft = static_cast<std::size_t>(std::count_if(
        operations.begin(), operations.end(), [](const Operation* op) { return op->known; }));
    // Each path starts absent, so a value stored before the history began would make a first get
    // that found it look impossible.
    if (search.from(Register())) {
      continue;
    }
    std::string text = "path " + path +
                       (search.exhausted ? ": too many orders to check, "
                                         : ": no order of its operations explains them, ") +
                       std::to_string(operations.size()) + " operations:\n";
    for (const Operation* operation : operations) {
      text += describe(*operation, start);
    }
    return text;
  }
  return "";
}

}  // namespace vimo_test
