// ZNTSharedMemory: a named block of memory backed by the paging file, which
// processes of different accounts open together (the audio engine's service
// and a control or tuning application). The peak meters and the
// shared-memory property store derive from it.
//
// Every mapping and mutex of the shared-memory objects is created with the
// same security attributes (SharedObjectAttributes): handles not inherited,
// a descriptor that grants the audio service account and the interactive
// users what sharing needs (query and map a mapping for reading and writing,
// wait for and release a mutex), no other account anything, and no account
// but the owner the right to change the descriptor.
//
// No lock: one thread at a time uses an object; users bring their own.
#pragma once

#include "Platform/base/WinTypes.h"

class ZNTSharedMemory {
 public:
  ZNTSharedMemory() = default;
  // Unmaps the view and closes the mapping.
  virtual ~ZNTSharedMemory();
  ZNTSharedMemory(const ZNTSharedMemory&) = delete;
  ZNTSharedMemory& operator=(const ZNTSharedMemory&) = delete;

  // Creates or opens the mapping. With a mapping already held: true, nothing
  // changes. With probeOnly: the handle is closed again and the result is
  // whether the mapping existed before. Otherwise a new mapping is zero-filled
  // and an existing one left as it is; true. False when the mapping cannot be
  // created or opened.
  virtual bool Create(const WCHAR* name, DWORD size, bool probeOnly);

  // Unmaps the view when one is mapped and closes the mapping; true.
  virtual bool Close();

  // Whether a mapping of that name exists (also one this process may not
  // open). The probe only opens: it never creates a mapping, not even for a
  // moment.
  static bool Exists(const WCHAR* name);

  // Maps the whole mapping for reading and writing (the view is kept); the
  // view already mapped when there is one. Null without a mapping or on
  // failure.
  void* MapView();

  // The security attributes of every shared-memory mapping and mutex.
  static SECURITY_ATTRIBUTES* SharedObjectAttributes();

 protected:
  HANDLE m_mapping = nullptr;  // null when none
  UINT32 m_size = 0;           // bytes asked for at the last Create
  void* m_view = nullptr;      // the mapped view, null when none
};
