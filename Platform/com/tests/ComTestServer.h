// What the activation tests and their server module share: the served class,
// its interface and the registry key where the module counts its calls.
#pragma once

#include "Platform/com/Com.h"
#include "Platform/com/ComObject.h"

// {8E4C2A10-5B7D-4F3E-A1C9-0D2B4F6E8A01}
constexpr CLSID CLSID_ComTestObject = {0x8E4C2A10, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};
// {8E4C2A11-5B7D-4F3E-A1C9-0D2B4F6E8A01}
constexpr IID IID_ITestValue = {0x8E4C2A11, 0x5B7D, 0x4F3E, {0xA1, 0xC9, 0x0D, 0x2B, 0x4F, 0x6E, 0x8A, 0x01}};

class ITestValue : public IUnknown {
 public:
  virtual int Value() = 0;

 protected:
  ~ITestValue() = default;
};

inline constexpr const WCHAR* kComTestServerKey = u"Software\\ZntComTestServer";

// A reference-counted test object that answers IUnknown and Interface (whose
// IID is iid), and is deleted by its last Release.
template <class Interface, const IID& iid>
class CountedTestObject : public platform::ComObject<Interface, iid> {};
