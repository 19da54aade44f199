// A module of the larger system using vimo: writes and reads back a plain and a secret attribute,
// prints the type of a key, and closes the store session.
#include <cstdio>
#include <string>

#include "vimo/vimo.h"

int main() {
  vimo::write("display:/brightness", "70");
  vimo::writeSecret("account:/token", "s3cr3t");

  const std::string brightness = vimo::read("display:/brightness");
  const std::string token = vimo::readSecret("account:/token");
  std::printf("display:/brightness = %s\n", brightness.c_str());
  std::printf("account:/token read back %s\n", token == "s3cr3t" ? "intact" : "CHANGED");

  char type[16];
  keyType("display:/brightness", type, static_cast<int>(sizeof type));
  std::printf("key type of display:/brightness = %s\n", type);

  vimo::disconnect();
  return 0;
}
