// One client's call: the kind drawn at random, the value unique to the client and round.
#include "support/register_workload.h"

#include <map>
#include <string>

namespace vimo_test {

Operation performCall(persist::Store& store, int client, int round, std::mt19937& random,
                      bool& recorded) {
  // What this client last read of each path: a compare-and-set from it has a chance.
  thread_local std::map<std::string, std::optional<std::string>> lastRead;
  Operation operation;
  operation.client = client;
  operation.path = "r" + std::to_string(random() % registerPaths);
  operation.value = "c" + std::to_string(client) + "-" + std::to_string(round);
  const auto draw = random() % 20;
  operation.type = draw < 7    ? Operation::Type::set
                   : draw < 14 ? Operation::Type::get
                   : draw < 16 ? Operation::Type::remove
                               : Operation::Type::compareAndSet;
  operation.expected = lastRead[operation.path];
  recorded = true;
  operation.invoked = now();
  try {
    switch (operation.type) {
      case Operation::Type::set:
        operation.succeeded = store.set(persist::Kind::plain, operation.path, operation.value);
        break;
      case Operation::Type::get: {
        bool found = false;
        operation.found = store.get(persist::Kind::plain, operation.path, found);
        operation.succeeded = found;
        lastRead[operation.path] =
            found ? std::optional<std::string>(operation.found) : std::nullopt;
        break;
      }
      case Operation::Type::remove:
        operation.succeeded = store.remove(persist::Kind::plain, operation.path);
        break;
      case Operation::Type::compareAndSet:
        operation.succeeded = store.compareAndSet(persist::Kind::plain, operation.path,
                                                  operation.expected, operation.value);
        break;
    }
    operation.returned = now();
  } catch (const persist::OutcomeUnknown&) {
    operation.known = false;
  } catch (const persist::StoreError&) {
    recorded = false;  // not stored, or a read that answered nothing
  }
  return operation;
}

}  // namespace vimo_test
