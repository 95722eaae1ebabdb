/*
 * Overwrites secrets where they lie and limits who can read the process. The string form of wipe
 * covers size() bytes only, so loadKey wipes up to the capacity itself.
 */
#include "secret.h"

#include <cstdlib>
#include <cstring>

#include <sys/prctl.h>
#include <sys/resource.h>

namespace responder {

void wipe(void* data, std::size_t size) {
  if (size > 0) explicit_bzero(data, size);
}

void wipe(std::string& text) {
  wipe(text.data(), text.size());
  text.clear();
}

void wipeEnvironmentVariable(const char* name) {
  if (char* value = std::getenv(name)) wipe(value, std::strlen(value));
  unsetenv(name);
}

void refuseDumps() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

}  // namespace responder
