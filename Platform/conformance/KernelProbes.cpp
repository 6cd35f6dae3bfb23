// Named kernel objects: mutexes and paging-file mappings, their names
// (case, prefixes, backslashes, none), lifetime and ownership rules.
#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;
using probe::Text;

// Puts the process id between base and suffix, as in "Global\ZNTConformance-1234-Mutex". The same
// suffix gives the same name again within one run, while parallel runs do not meet.
Text Name(const WCHAR* suffix) {
  return probe::Unique(PROBE_W("Global\\ZNTConformance-")) + PROBE_W("-") + suffix;
}

struct MutexPair {
  HANDLE owned;
  HANDLE free;
};

// Runs on a second thread because a mutex belongs to a thread: the creator could take its own
// mutex again, so the refusals checked here would not appear.
void TryFromOtherThread(void* p) {
  auto* pair = static_cast<MutexPair*>(p);
  Check("kernel.mutex.unnamed.owned-elsewhere", WaitForSingleObject(pair->owned, 0), WAIT_TIMEOUT);
  // Taking this one while the other is held shows that two mutexes without a name are not the same
  // object.
  Check("kernel.mutex.unnamed.separate-object", WaitForSingleObject(pair->free, 0), WAIT_OBJECT_0);
  // Given back before the thread ends; otherwise it would be left abandoned.
  ReleaseMutex(pair->free);
  SetLastError(0);
  Check("kernel.mutex.release-by-non-owner", ReleaseMutex(pair->owned), FALSE);
  Check("kernel.mutex.release-by-non-owner.error", GetLastError(), ERROR_NOT_OWNER);
}

// Returns without releasing, so ownership stays with a thread that is about to end. The zero
// timeout means it takes the mutex only if it is free at once.
void TakeAndEnd(void* mutex) { WaitForSingleObject(static_cast<HANDLE>(mutex), 0); }

void Mutexes() {
  const Text name = Name(PROBE_W("Mutex"));
  // A marker that is not zero: reading ERROR_SUCCESS afterwards shows that a successful create
  // resets the last error. Callers rely on this to tell a new object from an existing one.
  SetLastError(123);
  HANDLE first = CreateMutexW(nullptr, FALSE, name.c_str());
  Check("kernel.mutex.create-new", first != nullptr, /*documented=*/true);
  Check("kernel.mutex.create-new.last-error", GetLastError(), ERROR_SUCCESS);
  HANDLE second = CreateMutexW(nullptr, FALSE, name.c_str());
  Check("kernel.mutex.create-existing.last-error", GetLastError(), ERROR_ALREADY_EXISTS);
  Check("kernel.mutex.create-existing.own-handle", second != nullptr && second != first,
        /*documented=*/true);

  Text upper = name;
  // Only the last letter changes case. If names were matched without case, the create below would
  // report ERROR_ALREADY_EXISTS.
  upper.back() = PROBE_W('X');  // "...MuteX"
  SetLastError(123);
  HANDLE other = CreateMutexW(nullptr, FALSE, upper.c_str());
  Check("kernel.names-are-case-sensitive", GetLastError(), ERROR_SUCCESS);
  CloseHandle(other);

  SetLastError(0);
  Check("kernel.mutex.open-absent",
        OpenMutexW(SYNCHRONIZE, FALSE, Name(PROBE_W("Absent")).c_str()) == nullptr,
        /*documented=*/true);
  Check("kernel.mutex.open-absent.error", GetLastError(), ERROR_FILE_NOT_FOUND);

  // Recursive ownership by the thread.
  Check("kernel.mutex.wait", WaitForSingleObject(first, 0), WAIT_OBJECT_0);
  // second names the same object as first, so this raises the ownership count to 2. Both releases
  // can then go through first, and a third has nothing left to release.
  Check("kernel.mutex.wait-again-owner", WaitForSingleObject(second, 0), WAIT_OBJECT_0);
  Check("kernel.mutex.release", ReleaseMutex(first), TRUE);
  Check("kernel.mutex.release-again", ReleaseMutex(first), TRUE);
  SetLastError(0);
  Check("kernel.mutex.release-unowned", ReleaseMutex(first), FALSE);
  Check("kernel.mutex.release-unowned.error", GetLastError(), ERROR_NOT_OWNER);

  // A thread that ends holding it abandons it.
  probe::OnOwnThread(&TakeAndEnd, first);
  // An abandoned wait still hands over ownership, so the release that follows is needed.
  Check("kernel.mutex.abandoned", WaitForSingleObject(first, probe::kPatienceMs), WAIT_ABANDONED);
  ReleaseMutex(first);

  CloseHandle(first);
  CloseHandle(second);
  SetLastError(0);
  // Both handles had to be closed first: an object lives as long as one handle is open, and with
  // first or second left this open would succeed.
  Check("kernel.mutex.gone-with-last-handle",
        OpenMutexW(SYNCHRONIZE, FALSE, name.c_str()) == nullptr,
        /*documented=*/true);
  Check("kernel.mutex.gone-with-last-handle.error", GetLastError(), ERROR_FILE_NOT_FOUND);

  // Unnamed mutexes.
  SetLastError(123);
  // TRUE makes this thread the owner from the start, which is what the other thread's timeout
  // depends on.
  HANDLE unnamed = CreateMutexW(nullptr, TRUE, nullptr);
  Check("kernel.mutex.unnamed", unnamed != nullptr, /*documented=*/true);
  Check("kernel.mutex.unnamed.last-error", GetLastError(), ERROR_SUCCESS);
  HANDLE another = CreateMutexW(nullptr, FALSE, nullptr);
  MutexPair pair{unnamed, another};
  probe::OnOwnThread(&TryFromOtherThread, &pair);
  ReleaseMutex(unnamed);
  CloseHandle(unnamed);
  CloseHandle(another);
}

// After the Global or Local prefix a name may hold no further backslash. Creating and opening must
// both report ERROR_PATH_NOT_FOUND, not the ERROR_FILE_NOT_FOUND that a well-formed absent name
// gives.
void Names() {
  const struct {
    const char* label;
    const WCHAR* name;
  } backslashed[] = {
      {"global", PROBE_W("Global\\ZNTConformance\\Meter")},
      {"local", PROBE_W("Local\\ZNTConformance\\Meter")},
  };
  for (const auto& c : backslashed) {
    const std::string at = std::string("kernel.names.backslash-") + c.label;
    SetLastError(0);
    HANDLE mutex = CreateMutexW(nullptr, FALSE, c.name);
    Check((at + ".create-mutex").c_str(), mutex == nullptr, /*documented=*/true);
    Check((at + ".create-mutex.error").c_str(), GetLastError(), ERROR_PATH_NOT_FOUND);
    // Reached only when the create succeeded against expectation; closing it keeps the object from
    // influencing the mapping and open probes that use the same name.
    if (mutex != nullptr) CloseHandle(mutex);
    SetLastError(0);
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, c.name);
    Check((at + ".create-mapping").c_str(), mapping == nullptr, /*documented=*/true);
    Check((at + ".create-mapping.error").c_str(), GetLastError(), ERROR_PATH_NOT_FOUND);
    if (mapping != nullptr) CloseHandle(mapping);
    SetLastError(0);
    Check((at + ".open-mutex").c_str(), OpenMutexW(SYNCHRONIZE, FALSE, c.name) == nullptr,
          /*documented=*/true);
    Check((at + ".open-mutex.error").c_str(), GetLastError(), ERROR_PATH_NOT_FOUND);
  }
}

void Mappings() {
  const Text name = Name(PROBE_W("Mapping"));
  SetLastError(123);
  // INVALID_HANDLE_VALUE asks for memory backed by the paging file, so the size must be given
  // here: 4096 bytes.
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name.c_str());
  Check("kernel.mapping.create-new", mapping != nullptr, /*documented=*/true);
  Check("kernel.mapping.create-new.last-error", GetLastError(), ERROR_SUCCESS);
  if (mapping == nullptr) return;
  // A length of 0 maps the whole object.
  auto* view = static_cast<BYTE*>(MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  Check("kernel.mapping.view", view != nullptr, /*documented=*/true);
  if (view == nullptr) return;
  Check("kernel.mapping.zero-filled", view[100], 0);
  // Written through the first handle and looked for through the second, to show that both reach
  // the same memory. It is read once more after all handles are closed.
  view[0] = 42;

  // Asks for 8192 bytes under a name that exists with 4096; the call still succeeds and returns a
  // handle to the existing object.
  HANDLE existing = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 8192, name.c_str());
  Check("kernel.mapping.create-existing.last-error", GetLastError(), ERROR_ALREADY_EXISTS);
  auto* seen = static_cast<BYTE*>(MapViewOfFile(existing, FILE_MAP_READ, 0, 0, 0));
  Check("kernel.mapping.create-existing.same-object", seen != nullptr && seen[0] == 42,
        /*documented=*/true);
  if (seen != nullptr) UnmapViewOfFile(seen);

  SetLastError(0);
  Check("kernel.mapping.open-absent",
        OpenFileMappingW(FILE_MAP_READ, FALSE, Name(PROBE_W("Absent")).c_str()) == nullptr,
        /*documented=*/true);
  Check("kernel.mapping.open-absent.error", GetLastError(), ERROR_FILE_NOT_FOUND);
  HANDLE reader = OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
  Check("kernel.mapping.open", reader != nullptr, /*documented=*/true);
  SetLastError(0);
  // reader was opened for reading only, so a view for writing asks for more than the handle
  // grants.
  void* writable = MapViewOfFile(reader, FILE_MAP_WRITE, 0, 0, 0);
  Check("kernel.mapping.view-beyond-rights", writable == nullptr, /*documented=*/true);
  Check("kernel.mapping.view-beyond-rights.error", GetLastError(), ERROR_ACCESS_DENIED);

  SetLastError(0);
  // With no file behind the mapping there is nothing to take a size from, so zero is an invalid
  // parameter.
  Check("kernel.mapping.size-zero",
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0,
                           Name(PROBE_W("Zero")).c_str()) == nullptr,
        /*documented=*/true);
  Check("kernel.mapping.size-zero.error", GetLastError(), ERROR_INVALID_PARAMETER);

  // Only a view left: the name opens nothing, the view keeps its memory.
  CloseHandle(mapping);
  CloseHandle(existing);
  CloseHandle(reader);
  SetLastError(0);
  Check("kernel.mapping.only-a-view-left.open",
        OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str()) == nullptr, /*documented=*/true);
  Check("kernel.mapping.only-a-view-left.open.error", GetLastError(), ERROR_FILE_NOT_FOUND);
  // The view alone keeps the memory alive, so the 42 written earlier must still be there.
  Check("kernel.mapping.only-a-view-left.memory", view[0], 42);
  Check("kernel.mapping.unmap", UnmapViewOfFile(view), TRUE);
  int local = 0;
  // The address of a local variable is not the start of a view, so the call must refuse it.
  Check("kernel.mapping.unmap-not-a-view", UnmapViewOfFile(&local), FALSE);

  SetLastError(123);
  HANDLE unnamed = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr);
  Check("kernel.mapping.unnamed", unnamed != nullptr, /*documented=*/true);
  Check("kernel.mapping.unnamed.last-error", GetLastError(), ERROR_SUCCESS);
  if (unnamed != nullptr) CloseHandle(unnamed);
}

void Run() {
  Mutexes();
  Names();
  Mappings();
}

const probe::Group kGroup("kernel", &Run);

}  // namespace
