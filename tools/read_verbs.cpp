// The commands that read: get, get-secret, list, where and describe.
#include "verbs.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "schema_text.h"
#include "terminal.h"
#include "vimo/vimo.h"

namespace vimo_tool {

using persist::Kind;

// get and get-secret: the library reads the value; only an empty one needs the store's word on
// whether there is an attribute at all, since the library answers a missing one with "" too.
// get --show-origin: the layer that gives the value (or locks the path), a tab, the value.
int getWithOrigin(persist::StackStore& stack, const CommandLine& line) {
  requireStore(stack);
  const std::string& path = line.operands[0];
  const persist::Origin origin = stack.origin(path);
  if (!origin.value) {
    return exitMissing;
  }
  const std::string value = typed(line, path, *origin.value);
  if (line.has(Option::json)) {
    put("{\"path\":" + vimo_tool::jsonBytes(path) + ",\"value\":" + vimo_tool::jsonBytes(value) +
        ",\"layer\":" + vimo_tool::jsonBytes(origin.layer) +
        ",\"locked\":" + (origin.locked ? "true" : "false") + "}\n");
  } else {
    put(origin.layer + "\t" + value + "\n");
  }
  return exitOk;
}

int getAttribute(persist::Store& store, const CommandLine& line, Kind kind) {
  try {
    requireStore(store);
  } catch (const NoStore& error) {
    // Nothing is stored yet: the attribute is missing, and a default answers for it.
    if (line.has(Option::fallback)) {
      const std::string fallback = typed(line, line.operands[0], line.value(Option::fallback));
      put(line.has(Option::json) ? attributeJson(line.operands[0], fallback) + "\n"
                                 : fallback + "\n");
      return exitOk;
    }
    std::fprintf(stderr, "vimo: %s\n", error.what());
    return exitMissing;
  }
  if (kind == Kind::secret) {
    vimo_tool::keepSecretsOutOfDumps();
  }
  const std::string& path = line.operands[0];
  // One read, which tells a missing attribute from an empty one.
  std::optional<std::string> found =
      kind == Kind::plain ? vimo::find(path) : vimo::findSecret(path);
  if (!found) {
    if (!line.has(Option::fallback)) {
      return exitMissing;
    }
    found = line.value(Option::fallback);
  }
  std::string& value = *found;
  const vimo_tool::Wiping wiping(value);  // a secret's, on every way out
  if (kind == Kind::plain) {
    value = typed(line, path, value);
  }
  put(line.has(Option::json) ? attributeJson(path, value) + "\n" : value + "\n");
  return exitOk;
}

int listPaths(const Stores& stores, const CommandLine& line) {
  persist::Store& store = *stores.chosen;
  requireStore(store);
  const bool json = line.has(Option::json);
  std::string text = json ? "[" : "";
  if (line.has(Option::showOrigin)) {
    // The layer, then the path: "LAYER\tPATH", -z two fields, JSON {"path":..,"layer":..}.
    const auto shown = stores.stack->listWithOrigin(line.operand(0));
    for (std::size_t i = 0; i < shown.size(); ++i) {
      const auto& [path, layer] = shown[i];
      if (json) {
        text += std::string(i > 0 ? "," : "") + "{\"path\":" + vimo_tool::jsonBytes(path) +
                ",\"layer\":" + vimo_tool::jsonString(layer) + "}";
      } else {
        text += line.has(Option::null) ? layer + '\0' + field(line, path)
                                       : layer + "\t" + field(line, path);
      }
    }
  } else if (line.has(Option::values)) {
    // The path, then its value: "PATH\tVALUE", -z two fields, JSON {"path":..,"value":..}.
    bool first = true;
    for (const std::string& path : store.list(Kind::plain, line.operand(0))) {
      bool found = false;
      const std::string value = store.get(Kind::plain, path, found);
      if (!found) {
        continue;  // removed since the listing
      }
      if (json) {
        text += (first ? "" : ",") + attributeJson(path, value);
      } else {
        text += line.has(Option::null) ? path + '\0' + field(line, value)
                                       : path + "\t" + field(line, value);
      }
      first = false;
    }
  } else {
    const auto paths =
        store.list(line.has(Option::secrets) ? Kind::secret : Kind::plain, line.operand(0));
    for (std::size_t i = 0; i < paths.size(); ++i) {
      text += (json && i > 0 ? "," : "") + field(line, paths[i]);
    }
  }
  put(json ? text + "]\n" : text);
  return exitOk;
}

namespace {

// The places as one JSON object: a name that names several places, such as the members of a
// cluster, holds the array of them, in order.
std::string placesJson(const std::vector<std::pair<std::string, std::string>>& places) {
  std::vector<std::pair<std::string, std::vector<std::string>>> named;
  for (const auto& [name, place] : places) {
    const auto it = std::find_if(named.begin(), named.end(),
                                 [&name = name](const auto& entry) { return entry.first == name; });
    (it != named.end() ? it->second : named.emplace_back(name, std::vector<std::string>()).second)
        .push_back(place);
  }
  std::string text = "{";
  for (const auto& [name, all] : named) {
    text += (text.size() > 1 ? "," : "") + vimo_tool::jsonString(name) + ":";
    if (all.size() == 1) {
      text += vimo_tool::jsonBytes(all[0]);
      continue;
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
      text += (i == 0 ? "[" : ",") + vimo_tool::jsonBytes(all[i]);
    }
    text += "]";
  }
  return text + "}\n";
}

}  // namespace

// The places the store uses, or would use once it is made: nothing is opened.
int showPlaces(persist::Store& store, const CommandLine& line) {
  const auto places = store.places();
  if (line.has(Option::json)) {
    put(placesJson(places));
    return exitOk;
  }
  std::string text;
  for (const auto& [name, place] : places) {
    if (line.has(Option::null)) {
      text.append(name).append(1, '\0').append(place).append(1, '\0');
    } else {
      text.append(name).append(": ").append(place).append("\n");
    }
  }
  put(text);
  return exitOk;
}

// describe: what the schema says of the path, and what a read of it gives. A secret's value is
// never read: only whether one is stored.
int describePath(const Stores& stores, const CommandLine& line) {
  vimo_tool::Described described;
  described.path = line.operands[0];
  const persist::Schemas* schemas = stores.stack->schemas();
  described.schema = schemas != nullptr ? schemas->of(described.path) : nullptr;
  if (described.schema != nullptr && described.schema->secret) {
    persist::Store& own = stores.own();
    if (own.describe().exists) {
      const auto secrets = own.list(Kind::secret, described.path);
      described.secretHeld =
          std::find(secrets.begin(), secrets.end(), described.path) != secrets.end();
    }
  } else {
    described.origin = stores.stack->origin(described.path);
  }
  put(line.has(Option::json) ? vimo_tool::describeJson(described)
                             : vimo_tool::describeText(described));
  return exitOk;
}

}  // namespace vimo_tool
