// A caller that leaves the flat functions out: it may declare functions of their names and
// parameters with other results, which would clash with the flat ones, and it still has the
// namespace's functions.
#define VIMO_NO_FLAT_FUNCTIONS
#include "vimo/vimo.h"

int read(const char* path, char* buffer, int size);
int write(const char* path, const char* value);
int keyType(const char* key, char* buffer, int size);

std::string typeOf(const std::string& key) { return vimo::keyType(key); }
