// Two modules of the larger system in two processes: one writes display attributes, the other
// reacts to them through typed listeners, which a watch of the store's changes feeds.
//
//   vimo-watching-example listen COUNT   reacts to the next COUNT changes under display:/
//   vimo-watching-example write          writes three display attributes
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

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

  // Starting now, the watch sees every change made after this point, by this process or any
  // other, and sends it to the listeners on this thread.
  vimo::Watch watch("display:/", listeners);
  std::printf("listening\n");
  std::fflush(stdout);
  for (std::size_t seen = 0; seen < count;) {
    seen += watch.deliver(std::chrono::milliseconds(500));
    std::fflush(stdout);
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
