// Two modules of the larger system in two processes: one writes display attributes, the other
// reacts to them through typed listeners, fed by the store's change feed.
//
//   vimo-watching-example listen COUNT   reacts to the next COUNT changes of plain attributes
//   vimo-watching-example write          writes three display attributes
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "persist/store.h"
#include "vimo/vimo.h"

namespace {

int listen(unsigned long count) {
  vimo::Notifications listeners;
  listeners.addNotification(vimo::Notification<int>(
      "display:/brightness", [](int level) { std::printf("brightness is now %d%%\n", level); }));
  // A bool listener tells that the attribute changed, whatever its value; the value is read.
  listeners.addNotification(vimo::Notification<bool>("display:/night-mode", [](bool) {
    std::printf("night mode changed, now '%s'\n", vimo::read("display:/night-mode").c_str());
  }));
  listeners.addNotification(vimo::Notification<std::string>(
      "display:/theme",
      [](const std::string& theme) { std::printf("theme is now '%s'\n", theme.c_str()); }));

  // The process-wide store, which vimo::read and vimo::write use too. Starting at the feed's end
  // sees every change made after this point, by this process or any other.
  const auto store = persist::currentStore();
  std::uint64_t position = store->feedEnd();
  std::printf("listening after change %llu\n", static_cast<unsigned long long>(position));
  std::fflush(stdout);
  for (unsigned long seen = 0; seen < count;) {
    for (const persist::Change& change :
         store->changesAfter(position, 64, std::chrono::milliseconds(500))) {
      position = change.position;
      if (change.kind == persist::Kind::plain && !change.removed) {
        listeners.sendNotifications(change.path, change.value);
        std::fflush(stdout);
        ++seen;
      }
    }
  }
  return 0;
}

int write() {
  vimo::write("display:/brightness", "70");
  vimo::write("display:/night-mode", "off");
  vimo::write("display:/theme", "dark");
  vimo::disconnect();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    if (argc == 3 && std::strcmp(argv[1], "listen") == 0) {
      return listen(std::strtoul(argv[2], nullptr, 10));
    }
    if (argc == 2 && std::strcmp(argv[1], "write") == 0) {
      return write();
    }
    std::fprintf(stderr, "usage: vimo-watching-example listen COUNT | write\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "vimo-watching-example: %s\n", error.what());
    return 1;
  }
}
