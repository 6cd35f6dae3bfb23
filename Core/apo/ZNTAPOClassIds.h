// The class ids of the five APO classes and their own interfaces, which have
// no methods beyond IUnknown: each names its class in the interface map and
// in the class's registration record.
#pragma once

#include "Platform/base/Guid.h"
#include "Platform/com/Com.h"

// {0D490185-0EF5-4E25-9994-EF95218A851C}
inline constexpr CLSID CLSID_ZNT_LFX_APO_Tovan = {
    0x0D490185, 0x0EF5, 0x4E25, {0x99, 0x94, 0xEF, 0x95, 0x21, 0x8A, 0x85, 0x1C}};
// {3C8BA013-2AA8-4687-8913-4EA83E269AE8}
inline constexpr CLSID CLSID_ZNT_LFX_Capture_APO_Tovan = {
    0x3C8BA013, 0x2AA8, 0x4687, {0x89, 0x13, 0x4E, 0xA8, 0x3E, 0x26, 0x9A, 0xE8}};
// {1B917FE2-47D1-425D-A26E-AFCDBDA7A2E8}
inline constexpr CLSID CLSID_QLM_SFX_APO = {
    0x1B917FE2, 0x47D1, 0x425D, {0xA2, 0x6E, 0xAF, 0xCD, 0xBD, 0xA7, 0xA2, 0xE8}};
// {134DDB7A-41FC-40E6-8D6B-E284C51D160E}
inline constexpr CLSID CLSID_QLM_MFX_APO = {
    0x134DDB7A, 0x41FC, 0x40E6, {0x8D, 0x6B, 0xE2, 0x84, 0xC5, 0x1D, 0x16, 0x0E}};
// {7B4BF64E-D05D-481D-97CC-C0829AC9280F}
inline constexpr CLSID CLSID_QLM_EFX_APO = {
    0x7B4BF64E, 0xD05D, 0x481D, {0x97, 0xCC, 0xC0, 0x82, 0x9A, 0xC9, 0x28, 0x0F}};

// {F76E042F-08A3-4D93-90E8-D7470FAC37A3}
inline constexpr IID IID_IZNT_LFX_APO_Tovan = {
    0xF76E042F, 0x08A3, 0x4D93, {0x90, 0xE8, 0xD7, 0x47, 0x0F, 0xAC, 0x37, 0xA3}};
// {2D2FDC3D-4E41-4134-817A-70E681354F75}
inline constexpr IID IID_IZNT_LFX_Capture_APO_Tovan = {
    0x2D2FDC3D, 0x4E41, 0x4134, {0x81, 0x7A, 0x70, 0xE6, 0x81, 0x35, 0x4F, 0x75}};
// {C5BFB901-0AC1-40F5-B738-078DF230590D}
inline constexpr IID IID_IQLM_SFX_APO = {
    0xC5BFB901, 0x0AC1, 0x40F5, {0xB7, 0x38, 0x07, 0x8D, 0xF2, 0x30, 0x59, 0x0D}};
// {F25D9FEB-B36D-4E3B-BA9F-86DBD5BF4CEB}
inline constexpr IID IID_IQLM_MFX_APO = {
    0xF25D9FEB, 0xB36D, 0x4E3B, {0xBA, 0x9F, 0x86, 0xDB, 0xD5, 0xBF, 0x4C, 0xEB}};
// {F9A6B6D9-26EE-418A-B02C-7BA5060CEA8D}
inline constexpr IID IID_IQLM_EFX_APO = {
    0xF9A6B6D9, 0x26EE, 0x418A, {0xB0, 0x2C, 0x7B, 0xA5, 0x06, 0x0C, 0xEA, 0x8D}};

// Adding a method here would change the vtable that holders of this interface id rely on; a new
// method belongs in a new interface with its own id.
class IZNT_LFX_APO_Tovan : public IUnknown {
 protected:
  // Protected and not virtual: nobody can delete an object through this interface, so its life
  // ends only through Release, and no destructor slot is added to the vtable behind the three of
  // IUnknown.
  ~IZNT_LFX_APO_Tovan() = default;
};
// The capture class inherits IUnknown along several paths, so a plain conversion to IUnknown would
// be ambiguous. Its interface map settles this by listing this interface first.
class IZNT_LFX_Capture_APO_Tovan : public IUnknown {
 protected:
  ~IZNT_LFX_Capture_APO_Tovan() = default;
};
// This interface has the same shape as its siblings. An interface map takes the type and the id as
// separate arguments, so pairing it with a sibling's id would still compile; keep the two matched
// by hand.
class IQLM_SFX_APO : public IUnknown {
 protected:
  ~IQLM_SFX_APO() = default;
};
class IQLM_MFX_APO : public IUnknown {
 protected:
  ~IQLM_MFX_APO() = default;
};
class IQLM_EFX_APO : public IUnknown {
 protected:
  ~IQLM_EFX_APO() = default;
};
