// What every command of the vimo tool shares.
#include "tool_context.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#if defined(VIMO_TOOL_DURABLE_STORE)
#include "persist/sqlite_store.h"
#endif

namespace vimo_tool {

using persist::Kind;

std::string errorText(const std::string& what, int error) {
  return what + ": " + std::strerror(error);
}

void put(const std::string& bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

void flushOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

void closeOutput() {
  flushOutput();
  if (std::fclose(stdout) != 0) {
    throw Failure(errorText("cannot write standard output", errno));
  }
}

std::string dashed(Option option) { return std::string("--") + vimo_tool::info(option).name; }

Stores chooseStores(const CommandLine& line) {
  std::vector<std::string> variables{persist::storeVariable};
#if defined(VIMO_TOOL_DURABLE_STORE)
  variables.emplace_back(persist::keyFileVariable);
#endif
  for (const std::string& variable : variables) {
    const char* value = std::getenv(variable.c_str());
    if (value != nullptr && *value == '\0' &&
        !(variable == persist::storeVariable && line.has(Option::store))) {
      throw UsageError{variable + " is set but empty"};
    }
  }
  if (line.has(Option::store) && line.value(Option::store).empty()) {
    throw UsageError{"--store was given an empty SETTING"};
  }
  const std::shared_ptr<persist::Store> user =
      line.has(Option::store) ? persist::storeFromSetting(line.value(Option::store))
                              : persist::userStoreFromEnvironment();
  Stores stores;
  stores.stack = persist::stackOver(user);
  if (line.has(Option::layer)) {
    stores.layer = stores.stack->layer(line.value(Option::layer));
    if (stores.layer == nullptr) {
      std::string names;
      for (const persist::Layer& each : stores.stack->layers()) {
        names += (names.empty() ? "" : ", ") + each.name;
      }
      throw UsageError{"--layer: the profile has no layer '" +
                       vimo_tool::printable(line.value(Option::layer)) + "' (its layers: " + names +
                       ")"};
    }
    stores.chosen = stores.layer->store;
  } else {
    stores.chosen = stores.stack->addsNothing() ? user : stores.stack;
  }
  persist::useStore(stores.chosen);
  return stores;
}

// Reads never create a store: the durable store makes its file on first use, so a command that
// only reads first checks that the file is there. Nothing else is checked here; the store itself
// judges the file.
void requireStore(persist::Store& store) {
  if (store.describe().exists) {
    return;
  }
  const auto places = store.places();
  const std::string own = ": store";  // a layer's, in a stack
  for (const auto& [name, place] : places) {
    if (name == "store" || (name.size() > own.size() &&
                            name.compare(name.size() - own.size(), own.size(), own) == 0)) {
      throw NoStore(place);
    }
  }
  throw NoStore(places.empty() ? std::string("its place") : places.front().second);
}

// One attribute as a JSON object, as get and export --json print it.
std::string attributeJson(const std::string& path, const std::string& value) {
  return "{\"path\":" + vimo_tool::jsonBytes(path) + ",\"value\":" + vimo_tool::jsonBytes(value) +
         "}";
}

namespace {

// The type that --type names, if given: a type that a value can be read as alone (an enum needs
// its schema's values).
std::optional<persist::ValueType> chosenType(const CommandLine& line) {
  if (!line.has(Option::type)) {
    return std::nullopt;
  }
  const std::optional<persist::ValueType> type = persist::typeNamed(line.value(Option::type));
  if (!type || *type == persist::ValueType::choice) {
    throw UsageError{"--type takes bool, int, double or string, not '" +
                     vimo_tool::printable(line.value(Option::type)) + "'"};
  }
  return type;
}

}  // namespace

// `value` through --type, if given: its canonical form. A value that is none of the type is
// refused, as a schema refuses one.
std::string typed(const CommandLine& line, const std::string& path, const std::string& value) {
  const std::optional<persist::ValueType> type = chosenType(line);
  if (!type) {
    return value;
  }
  std::optional<std::string> form = persist::canonicalForm(*type, value);
  if (!form) {
    throw persist::InvalidValue("the value at '" + vimo_tool::printable(path) + "' is not " +
                                (*type == persist::ValueType::integer ? "an " : "a ") +
                                persist::nameOf(*type));
  }
  return std::move(*form);
}

// A value as a write through --layer stores it: the stack checks the writes to the user's store,
// and the schemas check those to a layer alike.
std::string layerChecked(const Stores& stores, const std::string& path, const std::string& value) {
  const persist::Schemas* schemas = stores.stack->schemas();
  return stores.layer != nullptr && schemas != nullptr ? schemas->checked(Kind::plain, path, value)
                                                       : value;
}

void applyOneByOne(persist::Store& store, const std::vector<persist::Write>& writes,
                   const char* what) {
  for (std::size_t done = 0; done < writes.size(); ++done) {
    try {
      const persist::Write& write = writes[done];
      if (write.value) {
        store.set(write.kind, write.path, *write.value);
      } else {
        store.remove(write.kind, write.path);
      }
    } catch (const std::exception&) {
      std::fprintf(stderr, "vimo: %zu of the %zu %s were done before this failure\n", done,
                   writes.size(), what);
      throw;
    }
  }
}

// One field of a list for the chosen output: a line, a zero-ended field or a JSON value.
std::string field(const CommandLine& line, const std::string& bytes) {
  if (line.has(Option::json)) {
    return vimo_tool::jsonBytes(bytes);
  }
  return bytes + (line.has(Option::null) ? '\0' : '\n');
}

}  // namespace vimo_tool
