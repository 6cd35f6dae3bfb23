/*
 * Describes the COM server to the framework's module class. Registration scripts, type-library
 * tables and the class table are joined by resource ids into one description, and g_Module is
 * constructed from it. A class's entry in kClassTable carries a script id, and the "REGISTRY" row
 * of kResources with that id supplies the text. A new class therefore needs a script, a resource
 * row, a class-table entry and its type-library entries, all agreeing on the same ids.
 */
#include "Core/apo/module/ZNTAPOModule.h"

#include <string_view>

#include "Core/apo/ZNTAPOClassIds.h"
#include "Core/apo/module/ZNTAPOClassTable.h"

namespace {

// The registration scripts, run by the framework's registrar; %APPID% and
// %MODULE% are put in by the module when a script runs.
constexpr std::string_view kAppIdScriptText = R"(
HKCR
{
  NoRemove AppID
  {
    '%APPID%' = s 'ZNT_APO_Tovan'
    'ZNT_APO_Tovan.DLL'
    {
      val AppID = s '%APPID%'
    }
  }
}
)";

// The class id and the type-library id are spelled out in the text, while only the AppID and the
// module path are substituted. A change to LIBID_ZNT_APO_TovanLib must thus be repeated by hand in
// the five class scripts. NoRemove keeps the shared CLSID key when the class is unregistered;
// ForceRemove clears an old key of this class before writing the new one.
constexpr std::string_view kLfxScriptText = R"(
HKCR
{
  ZNT_APO_Tovan.ZNT_LFX_APO_Tovan.1 = s 'ZNT_LFX_APO_Tovan Class'
  {
    CLSID = s '{0D490185-0EF5-4E25-9994-EF95218A851C}'
  }
  ZNT_APO_Tovan.ZNT_LFX_APO_Tovan = s 'ZNT_LFX_APO_Tovan Class'
  {
    CLSID = s '{0D490185-0EF5-4E25-9994-EF95218A851C}'
    CurVer = s 'ZNT_APO_Tovan.ZNT_LFX_APO_Tovan.1'
  }
  NoRemove CLSID
  {
    ForceRemove '{0D490185-0EF5-4E25-9994-EF95218A851C}' = s 'ZNT_LFX_APO_Tovan Class'
    {
      val AppID = s '%APPID%'
      ProgID = s 'ZNT_APO_Tovan.ZNT_LFX_APO_Tovan.1'
      VersionIndependentProgID = s 'ZNT_APO_Tovan.ZNT_LFX_APO_Tovan'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      TypeLib = s '{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}'
    }
  }
}
)";

constexpr std::string_view kCaptureScriptText = R"(
HKCR
{
  ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan.1 = s 'ZNT_LFX_Capture_APO_Tovan Class'
  {
    CLSID = s '{3C8BA013-2AA8-4687-8913-4EA83E269AE8}'
  }
  ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan = s 'ZNT_LFX_Capture_APO_Tovan Class'
  {
    CLSID = s '{3C8BA013-2AA8-4687-8913-4EA83E269AE8}'
    CurVer = s 'ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan.1'
  }
  NoRemove CLSID
  {
    ForceRemove '{3C8BA013-2AA8-4687-8913-4EA83E269AE8}' = s 'ZNT_LFX_Capture_APO_Tovan Class'
    {
      val AppID = s '%APPID%'
      ProgID = s 'ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan.1'
      VersionIndependentProgID = s 'ZNT_APO_Tovan.ZNT_LFX_Capture_APO_Tovan'
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      TypeLib = s '{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}'
    }
  }
}
)";

// Unlike the two LFX scripts, this one and the next two write no ProgID keys and no AppID value,
// so these classes are reached by class id alone.
constexpr std::string_view kSfxScriptText = R"(
HKCR
{
  NoRemove CLSID
  {
    ForceRemove '{1B917FE2-47D1-425D-A26E-AFCDBDA7A2E8}' = s 'QLM_SFX_APO Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      TypeLib = s '{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}'
      Version = s '1.0'
    }
  }
}
)";

constexpr std::string_view kMfxScriptText = R"(
HKCR
{
  NoRemove CLSID
  {
    ForceRemove '{134DDB7A-41FC-40E6-8D6B-E284C51D160E}' = s 'QLM_MFX_APO Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      TypeLib = s '{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}'
      Version = s '1.0'
    }
  }
}
)";

constexpr std::string_view kEfxScriptText = R"(
HKCR
{
  NoRemove CLSID
  {
    ForceRemove '{7B4BF64E-D05D-481D-97CC-C0829AC9280F}' = s 'QLM_EFX_APO Class'
    {
      InprocServer32 = s '%MODULE%'
      {
        val ThreadingModel = s 'Both'
      }
      TypeLib = s '{7FBEFE6C-4533-4E2C-9740-2A7BB520AC16}'
      Version = s '1.0'
    }
  }
}
)";

// Coclasses and interfaces are separate lists in the same class order; a class added to one needs
// its interface in the other.
const atl::TypeLibraryEntry kCoclasses[] = {
    {&CLSID_ZNT_LFX_APO_Tovan, u"ZNT_LFX_APO_Tovan"},
    {&CLSID_ZNT_LFX_Capture_APO_Tovan, u"ZNT_LFX_Capture_APO_Tovan"},
    {&CLSID_QLM_SFX_APO, u"QLM_SFX_APO"},
    {&CLSID_QLM_MFX_APO, u"QLM_MFX_APO"},
    {&CLSID_QLM_EFX_APO, u"QLM_EFX_APO"},
};
const atl::TypeLibraryEntry kInterfaces[] = {
    {&IID_IZNT_LFX_APO_Tovan, u"IZNT_LFX_APO_Tovan"},
    {&IID_IZNT_LFX_Capture_APO_Tovan, u"IZNT_LFX_Capture_APO_Tovan"},
    {&IID_IQLM_SFX_APO, u"IQLM_SFX_APO"},
    {&IID_IQLM_MFX_APO, u"IQLM_MFX_APO"},
    {&IID_IQLM_EFX_APO, u"IQLM_EFX_APO"},
};
// The 1 and 0 are the library's version, matching the "1.0" in its description text.
const atl::TypeLibraryDescription kTypeLibraryDescription = {
    LIBID_ZNT_APO_TovanLib, 1, 0, u"ZNT_APO_TovanLib", u"ZNT_APO_Tovan 1.0 Type Library",
    kCoclasses, kInterfaces};

// Script rows hold a pointer and a length taken from the string_view, so the terminating null is
// not counted. The "TYPELIB" row instead points at the description structure itself and gives its
// size, so its data must not be read as text. Its id 1 is told apart from the script ids by the
// type name as well.
const atl::ModuleResource kResources[] = {
    {u"REGISTRY", kAppIdScript, kAppIdScriptText.data(), kAppIdScriptText.size()},
    {u"REGISTRY", kLfxScript, kLfxScriptText.data(), kLfxScriptText.size()},
    {u"REGISTRY", kCaptureScript, kCaptureScriptText.data(), kCaptureScriptText.size()},
    {u"REGISTRY", kSfxScript, kSfxScriptText.data(), kSfxScriptText.size()},
    {u"REGISTRY", kMfxScript, kMfxScriptText.data(), kMfxScriptText.size()},
    {u"REGISTRY", kEfxScript, kEfxScriptText.data(), kEfxScriptText.size()},
    {u"TYPELIB", kTypeLibrary, &kTypeLibraryDescription, sizeof(kTypeLibraryDescription)},
};

// The braces clear each member that has no default of its own, so a field not set below does not
// hold a stray value.
atl::ModuleDescription MakeDescription() {
  atl::ModuleDescription d{};
  d.libid = LIBID_ZNT_APO_TovanLib;
  d.appId = APPID_ZNT_APO_Tovan;
  d.appIdScriptId = kAppIdScript;
  d.typeLibraryId = kTypeLibrary;
  d.classes = kClassTable;
  d.resources = kResources;
  return d;
}

}  // namespace

CZNT_APOModule::CZNT_APOModule() : atl::ComModule(MakeDescription()) {}

// Kept below the tables on purpose of order: globals of one source file that need run-time
// initialisation are built in order of definition, so everything the constructor reads through
// MakeDescription() is ready by then.
CZNT_APOModule g_Module;
