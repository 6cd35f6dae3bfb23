// COM: apartment results per thread, creation with and without an
// apartment (and the implicit multithreaded one), and PropVariantClear.
#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;

// {5A0C1B6E-3F4D-4E2A-9B7C-1D2E3F4051AA}: registered nowhere.
constexpr CLSID kUnknownClass = {0x5A0C1B6E, 0x3F4D, 0x4E2A, {0x9B, 0x7C, 0x1D, 0x2E, 0x3F, 0x40, 0x51, 0xAA}};
#if defined(_WIN32)
// The public values of the device enumerator class and its interface.
constexpr CLSID kDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr IID kDeviceEnumeratorInterface = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
#else
// References to the platform's own constants, so the probes below use the same two names in both
// builds.
const CLSID& kDeviceEnumerator = CLSID_MMDeviceEnumerator;
const IID& kDeviceEnumeratorInterface = IID_IMMDeviceEnumerator;
#endif

// Creates an object of a class registered nowhere; `name` observes that the
// out pointer is null after the failure.
HRESULT CreateUnknown(const char* name) {
  // Starts as a non-null marker that is never read through; a null afterwards shows that the
  // failing call wrote it.
  void* object = reinterpret_cast<void*>(uintptr_t{1});
  const HRESULT hr = CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, &object);
  Check(name, object == nullptr, /*documented=*/true);
  return hr;
}

void WithoutApartment(void*) {
  // CreateUnknown runs while the arguments are evaluated, so its out-null line is printed before
  // this one.
  Check("com.create-without-apartment",
        CreateUnknown("com.create-without-apartment.out-null"), CO_E_NOTINITIALIZED);
}

void AfterTheMtaIsGone(void*) {
  Check("com.create-after-the-mta-is-gone",
        CreateUnknown("com.create-after-the-mta-is-gone.out-null"), CO_E_NOTINITIALIZED);
}

void SingleThreaded(void*) {
  Check("com.init-sta", CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  Check("com.init-sta-again", CoInitialize(nullptr), S_FALSE);
  // This refused call does not count as an initialisation. The S_OK and the S_FALSE before it do,
  // which is why exactly two CoUninitialize calls follow.
  Check("com.init-mta-on-sta", CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  // With an apartment the call gets as far as looking up the class, so the error is about the
  // class and no longer about the thread.
  Check("com.create-unknown-class", CreateUnknown("com.create-unknown-class.out-null"),
        REGDB_E_CLASSNOTREG);
  Check("com.create-null-out", CoCreateInstance(kUnknownClass, nullptr, CLSCTX_ALL, IID_IUnknown, nullptr),
        E_POINTER);
  CoUninitialize();
  CoUninitialize();
  Check("com.create-after-uninitialize",
        CreateUnknown("com.create-after-uninitialize.out-null"), CO_E_NOTINITIALIZED);
}

// Handshake between Apartments and StayInMta: the thread sets entered, the caller sets leave. It
// lives on the caller's stack, so the caller must outwait the thread.
struct Member {
  HANDLE entered;
  HANDLE leave;
};

unsigned PROBE_THREAD StayInMta(void* p) {
  auto* m = static_cast<Member*>(p);
  Check("com.init-mta", CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* object = nullptr;
  Check("com.create-device-enumerator",
        CoCreateInstance(kDeviceEnumerator, nullptr, CLSCTX_ALL, kDeviceEnumeratorInterface, &object),
        S_OK);
  if (object != nullptr) static_cast<IUnknown*>(object)->Release();
  // Set only after the apartment is joined. The thread then stays in it, because the multithreaded
  // apartment has to exist while InImplicitMta runs.
  SetEvent(m->entered);
  WaitForSingleObject(m->leave, INFINITE);
  CoUninitialize();
  return 0;
}

// Never initialises COM on its own thread, just like WithoutApartment, yet expects the class
// lookup to be reached, because another thread holds the multithreaded apartment open.
void InImplicitMta(void*) {
  Check("com.create-in-implicit-mta", CreateUnknown("com.create-in-implicit-mta.out-null"),
        REGDB_E_CLASSNOTREG);
}

// The order matters: WithoutApartment needs a process with no multithreaded apartment yet, and
// AfterTheMtaIsGone needs the member thread to have ended.
void Apartments() {
  probe::OnOwnThread(&WithoutApartment, nullptr);
  probe::OnOwnThread(&SingleThreaded, nullptr);
  Member member{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  const auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &StayInMta, &member, 0, nullptr));
  WaitForSingleObject(member.entered, probe::kPatienceMs);
  probe::OnOwnThread(&InImplicitMta, nullptr);
  SetEvent(member.leave);
  // No time limit here, since the thread still uses member and its events until it ends.
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  CloseHandle(member.entered);
  CloseHandle(member.leave);
  probe::OnOwnThread(&AfterTheMtaIsGone, nullptr);
}

void PropVariants() {
  PROPVARIANT value;
  PropVariantInit(&value);
  const WCHAR text[] = PROBE_W("{abc}");
  value.vt = VT_LPWSTR;
  // PropVariantClear frees the text with CoTaskMemFree, so it must come from CoTaskMemAlloc. The
  // size includes the terminator: 6 characters of 2 bytes, 12 in all.
  value.pwszVal = static_cast<LPWSTR>(CoTaskMemAlloc(sizeof(text)));
  for (size_t i = 0; i < sizeof(text) / sizeof(text[0]); ++i) value.pwszVal[i] = text[i];
  Check("propvariant.clear-text", PropVariantClear(&value), S_OK);
  Check("propvariant.clear-text.empty", value.vt, VT_EMPTY);
  value.vt = VT_UI4;
  value.ulVal = 5;
  Check("propvariant.clear-number", PropVariantClear(&value), S_OK);
  Check("propvariant.clear-null", PropVariantClear(nullptr), S_OK);
  value.vt = 15;  // no such type
  Check("propvariant.clear-unknown-type", PropVariantClear(&value), STG_E_INVALIDPARAMETER);
}

void Run() {
  Apartments();
  PropVariants();
}

const probe::Group kGroup("com", &Run);

}  // namespace
