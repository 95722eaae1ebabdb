// The system's part of the process start-up (platform/startup.cpp). Internal
// to checker/platform; each backend folder implements it.
#pragma once

namespace checker::platform::backend {

// Runs once, from startProcess, before any other thread exists.
void prepareProcess();

}  // namespace checker::platform::backend
