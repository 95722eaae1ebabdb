// Keeping the shared key from lingering where others could read it: in the
// environment as /proc/PID/environ shows it, in freed memory, in a core dump.
#pragma once

#include <cstddef>
#include <string>

namespace responder {

// Overwrites the bytes, in a way the compiler may not drop.
void wipe(void* data, std::size_t size);
void wipe(std::string& text);

// Overwrites the variable's value in place, where /proc/PID/environ reads
// it, then removes the variable.
void wipeEnvironmentVariable(const char* name);

// No core dumps, and no tracing or /proc reading of this process by its own
// user: its memory holds the key.
void refuseDumps();

}  // namespace responder
