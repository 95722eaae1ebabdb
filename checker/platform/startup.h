// The process's start-up, done once before anything else runs.
#pragma once

namespace checker::platform {

// Called first thing in main, on the main thread, before any other thread
// exists; what it sets up lasts until the process ends. A second call does
// nothing.
//
// On Windows it restricts DLL loading to System32, so a DLL planted beside
// the downloaded exe never loads, and then takes the process's one Winsock
// session, which nothing gives back: no lookup or socket of any thread takes
// Winsock's use count (and with it every socket of the process, WinHTTP's
// included) to zero while the program runs. Elsewhere it makes a write to a
// closed pipe an error rather than a fatal signal.
void startProcess();

// Whether startProcess has run in this process. Work that needs it refuses
// to start before: the hop-name lookups (trace_resolve) start no worker.
bool processStarted();

}  // namespace checker::platform
