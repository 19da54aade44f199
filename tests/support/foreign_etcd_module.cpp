// A library put where the etcd module belongs: built with OTHER_VERSION, the entry point of a
// module of that version, which makes nothing; built without, a library with no entry point.
#include <memory>
#include <string>

#include "persist/store.h"

#if defined(OTHER_VERSION)
extern "C" __attribute__((visibility("default"))) const char* vimo_persist_etcd_store(
    const char*, const std::string&, std::shared_ptr<persist::Store>&) {
  return OTHER_VERSION;
}
#else
extern "C" __attribute__((visibility("default"))) int some_other_library() { return 0; }
#endif
