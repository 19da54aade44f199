// The commands of the schemas: schemas and check.
#include "verbs.h"

#include <cstdio>

#include "schema_text.h"

namespace vimo_tool {

using persist::Kind;

int listSchemas(const Stores& stores, const CommandLine& line) {
  const persist::Schemas empty;
  const persist::Schemas& schemas =
      stores.stack->schemas() != nullptr ? *stores.stack->schemas() : empty;
  put(line.has(Option::json) ? vimo_tool::schemasJson(schemas) : vimo_tool::schemasText(schemas));
  return exitOk;
}

// check: every stored plain value under the prefix, in each layer (or the one --layer names),
// that its schema refuses. The files left out are named on stderr, since their rules were not
// checked.
int checkValues(const Stores& stores, const CommandLine& line) {
  const persist::Schemas* schemas = stores.stack->schemas();
  if (schemas == nullptr) {
    return exitOk;
  }
  for (const persist::RefusedSchema& refused : schemas->refused()) {
    std::fprintf(stderr, "vimo: left out: %s\n", vimo_tool::refusalText(refused).c_str());
  }
  std::string found;
  for (const persist::Layer& layer : stores.stack->layers()) {
    if ((stores.layer != nullptr && &layer != stores.layer) || !layer.store->describe().exists) {
      continue;
    }
    for (const std::string& path : layer.store->list(Kind::plain, line.operand(0))) {
      bool held = false;
      const std::string value = layer.store->get(Kind::plain, path, held);
      const std::optional<std::string> refusal =
          held ? schemas->refusal(Kind::plain, path, value) : std::nullopt;
      if (refusal) {
        found += layer.name + ": " + *refusal + "\n";
      }
    }
  }
  put(found);
  return found.empty() ? exitOk : exitInvalid;
}

}  // namespace vimo_tool
