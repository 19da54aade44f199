// A module of the larger system using vimo: writes attributes to the store, tells its listeners
// of each change, reads the values back, and closes the store session.
#include <cstdio>
#include <string>

#include "vimo/vimo.h"

namespace {

// Writes one attribute and hands the change to every listener of the list.
void change(const vimo::Notifications& listeners, const std::string& path,
            const std::string& value) {
  vimo::write(path, value);
  listeners.sendNotifications(path, value);
}

}  // namespace

int main() {
  vimo::Notifications listeners;
  listeners.addNotification(vimo::Notification<int>(
      "display:/brightness", [](int level) { std::printf("  brightness is now %d%%\n", level); }));
  listeners.addNotification(vimo::Notification<bool>(
      "display:/night-mode", [](bool) { std::printf("  night mode changed\n"); }));
  listeners.addNotification(vimo::Notification<std::string>(
      "display:/theme",
      [](const std::string& theme) { std::printf("  theme is now '%s'\n", theme.c_str()); }));

  std::printf("writing three attributes:\n");
  change(listeners, "display:/brightness", "70");
  change(listeners, "display:/night-mode", "off");
  change(listeners, "display:/theme", "dark");

  vimo::writeSecret("account:/token", "s3cr3t");
  const std::string token = vimo::readSecret("account:/token");
  std::printf("read back: brightness %s, token %s\n", vimo::read("display:/brightness").c_str(),
              token == "s3cr3t" ? "intact" : "CHANGED");

  char type[16];
  keyType("display:/brightness", type, static_cast<int>(sizeof type));
  std::printf("key type of display:/brightness: %s\n", type);

  vimo::disconnect();
  return token == "s3cr3t" ? 0 : 1;
}
