#include "platform/process.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include "platform/time_left.h"
#include "platform/windows/pipe_reader.h"
#include "platform/windows/process_command_line.h"
#include "platform/windows/wide.h"

namespace checker::platform {

namespace {

using win::UniqueHandle;

std::wstring environmentVariable(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The absolute path of program, found in the absolute PATH entries alone:
// no implicit look into the current directory or the exe's own folder (where
// a downloaded exe sits beside whatever else was downloaded), no relative
// entry. An absolute entry naming either folder still counts: an elevated
// prompt starts in C:\Windows\system32, where tracert and ping live.
std::wstring findOnSearchPath(const std::string& program) {
  auto names = win::candidateNames(win::widen(program));
  if (names.empty()) return {};
  auto folders = win::searchFolders(environmentVariable(L"PATH"));
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      std::wstring path = folder;
      if (path.back() != L'\\' && path.back() != L'/') path.push_back(L'\\');
      path += name;
      DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return path;
      }
    }
  }
  return {};
}

UniqueHandle openNul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  return UniqueHandle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                  OPEN_EXISTING, 0, nullptr));
}


// Frees a PROC_THREAD_ATTRIBUTE_LIST.
struct AttributeList {
  std::unique_ptr<char[]> Storage;
  LPPROC_THREAD_ATTRIBUTE_LIST List = nullptr;
  ~AttributeList() {
    if (List != nullptr) DeleteProcThreadAttributeList(List);
  }
};

}  // namespace

ProcessOutcome runProcess(const std::string& program, const std::vector<std::string>& args,
                          TimePoint deadline) {
  ProcessOutcome outcome;
  if (std::chrono::steady_clock::now() >= deadline) return outcome;

  std::wstring path = findOnSearchPath(program);
  if (path.empty()) return outcome;

  std::vector<std::wstring> wideArgs;
  for (const auto& arg : args) wideArgs.push_back(win::widen(arg));
  std::wstring commandLine = win::buildCommandLine(path, wideArgs);

  // Standard output: a pipe whose write end alone is inheritable. Standard
  // input: NUL (with no input handle Wine gives the child a console input
  // that blocks forever). Standard error: NUL, discarded.
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE readRaw = nullptr;
  HANDLE writeRaw = nullptr;
  if (!CreatePipe(&readRaw, &writeRaw, &sa, 0)) return outcome;
  UniqueHandle readEnd(readRaw);
  UniqueHandle writeEnd(writeRaw);
  SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle input = openNul(GENERIC_READ);
  UniqueHandle errors = openNul(GENERIC_WRITE);
  if (!input.valid() || !errors.valid()) return outcome;

  // The job kills the whole process tree at the deadline, and also if we die.
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return outcome;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = input.get();
  startup.StartupInfo.hStdOutput = writeEnd.get();
  startup.StartupInfo.hStdError = errors.get();

  // Only these three handles reach the child, not every inheritable handle
  // that another thread of ours may hold at this moment.
  HANDLE inherited[3] = {input.get(), writeEnd.get(), errors.get()};
  AttributeList attributes;
  DWORD flags = CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size > 0) {
    attributes.Storage = std::make_unique<char[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.Storage.get());
    if (InitializeProcThreadAttributeList(list, 1, 0, &size)) {
      attributes.List = list;
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                    sizeof(inherited), nullptr, nullptr)) {
        startup.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      }
    }
  }

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
    return outcome;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  bool inJob = AssignProcessToJobObject(job.get(), process.get()) != 0;
  // Our copies of the child's ends: the pipe ends when the last writer does.
  writeEnd.reset();
  input.reset();
  errors.reset();

  // Declared after the pipe's read end, so it stops before that closes.
  win::PipeReader reader(kProcessOutputLimit);
  if (!reader.start(readEnd.get())) {
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return outcome;
  }
  ResumeThread(thread.get());

  bool exited = false;
  for (;;) {
    DWORD waited = WaitForSingleObject(process.get(), millisecondsLeft(deadline));
    if (waited == WAIT_OBJECT_0) {
      exited = true;
      break;
    }
    if (waited != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) break;
  }

  DWORD code = 0;
  if (exited && GetExitCodeProcess(process.get(), &code)) {
    outcome.How = ProcessOutcome::End::Exited;
    outcome.ExitCode = static_cast<int>(code);
  } else {
    outcome.How = ProcessOutcome::End::Killed;
    if (!inJob) TerminateProcess(process.get(), 1);
  }
  // Whatever it left running (a grandchild holding the pipe) dies with it.
  if (inJob) TerminateJobObject(job.get(), 1);
  WaitForSingleObject(process.get(), INFINITE);

  // The pipe ends once every writer is gone; a writer outside the job (the
  // job could not be joined) is cut off by cancelling the blocked read.
  if (!reader.waitForEnd(2000)) reader.stop();
  outcome.Output = reader.takeOutput();
  return outcome;
}

}  // namespace checker::platform
