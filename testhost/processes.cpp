/*
 * Observes the current process from outside: toolhelp snapshots list its threads and live
 * children, while a job object counts programs started, including those that have already ended. A
 * snapshot is system-wide, so each loop filters by this process's id.
 */
#include "processes.h"

#include <tlhelp32.h>

namespace testhost {

int ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 entry{};
  // The toolhelp calls fail unless the structure's size is set first.
  entry.dwSize = sizeof entry;
  int count = 0;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

std::set<DWORD> ChildProcesses() {
  std::set<DWORD> children;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return children;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId()) children.insert(entry.th32ProcessID);
  }
  CloseHandle(snapshot);
  return children;
}

std::set<DWORD> ChildProcessesSince(const std::set<DWORD>& before) {
  std::set<DWORD> added;
  for (DWORD pid : ChildProcesses()) {
    if (before.count(pid) == 0) added.insert(pid);
  }
  return added;
}

void WaitForChildren(DWORD timeoutMs) {
  for (DWORD pid : ChildProcesses()) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) continue;
    // The timeout applies to each child in turn, so three children at 30000 ms can take 90
    // seconds.
    WaitForSingleObject(process, timeoutMs);
    CloseHandle(process);
  }
}

StartedPrograms::StartedPrograms() : job_(CreateJobObjectW(nullptr, nullptr)) {
  // This process joins the job itself, and programs it starts then inherit membership. If joining
  // fails, Counting() is false and the totals stay 0.
  if (job_ != nullptr && !AssignProcessToJobObject(job_, GetCurrentProcess())) {
    CloseHandle(job_);
    job_ = nullptr;
  }
  // The total already includes this process, so Count subtracts this starting value.
  base_ = Total();
}

StartedPrograms::~StartedPrograms() {
  if (job_ != nullptr) CloseHandle(job_);
}

long StartedPrograms::Total() const {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (job_ == nullptr ||
      !QueryInformationJobObject(job_, JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
    return 0;
  }
  return static_cast<long>(info.TotalProcesses);
}

}  // namespace testhost
