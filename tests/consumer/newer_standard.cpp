// Uses the installed library from a program built for a newer standard than the library's own.
#include <cstdio>
#include <string>

#include "vimo/vimo.h"

static_assert(__cplusplus >= 202002L, "built for C++20, as the caller asked");

int main() {
  vimo::write("consumer:/newer", "20");
  const bool ok = vimo::read("consumer:/newer") == "20";
  vimo::disconnect();
  std::puts(ok ? "newer standard ok" : "newer standard FAILED");
  return ok ? 0 : 1;
}
