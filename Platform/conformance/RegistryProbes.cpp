// Registry: opening and creating keys, values, rights, and change
// notification (one-shot, what it fires for, closing and deleting the key).
#include "Platform/conformance/Conformance.h"

namespace {

using probe::Check;
using probe::Text;

// Opens the key when it exists and creates it when it does not; `disposition` tells which. Any
// failure comes back as null, without the error code. The caller closes the key with RegCloseKey.
HKEY CreateKey(HKEY parent, const WCHAR* path, DWORD* disposition = nullptr) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      &key, disposition) != ERROR_SUCCESS) {
    return nullptr;
  }
  return key;
}

// Returns the status unchecked, so a caller can also expect a refusal, as Values does with
// ERROR_ACCESS_DENIED. The data is four bytes, the size that the query checks count on.
LSTATUS SetDword(HKEY key, const WCHAR* name, DWORD value) {
  return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
}

// Waits until every change made so far has been seen by the notification
// machinery: a later change of another key has fired.
void Settle(HKEY root) {
  // The sentinel is a sibling of the watched keys, so its own change fires none of their requests.
  // The key stays until Run deletes the tree; later calls just open it again.
  HKEY sentinel = CreateKey(root, PROBE_W("Sentinel"));
  HANDLE fired = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Armed before the write, since a request reports only changes made after it. The last TRUE
  // makes the call return at once and signal `fired` later.
  RegNotifyChangeKeyValue(sentinel, FALSE, REG_NOTIFY_CHANGE_LAST_SET, fired, TRUE);
  SetDword(sentinel, PROBE_W("tick"), 1);
  WaitForSingleObject(fired, probe::kPatienceMs);
  CloseHandle(fired);
  RegCloseKey(sentinel);
}

// Needs `root` to be new and empty: the enumerations expect one value, then one subkey, and
// nothing at index 1. Run therefore calls this before Notification, which leaves subkeys behind.
void Values(HKEY root) {
  DWORD disposition = 0;
  // Run has already created this key, so the same prefix has to give the same name again for the
  // disposition to be "opened". This is a second handle; closing it leaves `root` open.
  HKEY again = CreateKey(HKEY_LOCAL_MACHINE,
                         probe::Unique(PROBE_W("Software\\ZNTConformance-")).c_str(), &disposition);
  Check("registry.create-existing.disposition", disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(again);

  HKEY missing = nullptr;
  Check("registry.open-missing", RegOpenKeyExW(root, PROBE_W("Absent"), 0, KEY_READ, &missing),
        ERROR_FILE_NOT_FOUND);

  Check("registry.set-value", SetDword(root, PROBE_W("Value"), 7), ERROR_SUCCESS);
  DWORD type = 0;
  DWORD size = 0;
  // A null data pointer asks for type and size only: 0 goes in and 4 comes out. The value was
  // stored as "Value", so finding "VALUE" shows that lookup ignores case.
  Check("registry.query-size.other-case",
        RegQueryValueExW(root, PROBE_W("VALUE"), nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  Check("registry.query-size.size", size, 4);
  Check("registry.query-size.type", type, REG_DWORD);
  BYTE small[2] = {0xAB, 0xCD};
  // The size is read and written by each query, so it is set anew before each one. Here 2 goes in,
  // too few for a DWORD, and the needed 4 comes out.
  size = sizeof(small);
  Check("registry.query-small-buffer",
        RegQueryValueExW(root, PROBE_W("Value"), nullptr, &type, small, &size), ERROR_MORE_DATA);
  Check("registry.query-small-buffer.size-needed", size, 4);
  size = 4;
  DWORD data = 0;
  Check("registry.query-absent-value",
        RegQueryValueExW(root, PROBE_W("Absent"), nullptr, &type, reinterpret_cast<BYTE*>(&data),
                         &size),
        ERROR_FILE_NOT_FOUND);

  WCHAR name[64];
  // Counted in characters: the buffer's room with the terminator going in, the name's length
  // without it coming out. After "Value" it holds 5, hence the reset to 64 before every
  // enumeration.
  DWORD nameLength = 64;
  Check("registry.enum-value.first",
        RegEnumValueW(root, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        ERROR_SUCCESS);
  // The query above used "VALUE", yet enumeration has to give the name as it was first written.
  Check("registry.enum-value.stored-spelling", Text(name, nameLength) == PROBE_W("Value"),
        /*documented=*/true);
  nameLength = 64;
  Check("registry.enum-value.end",
        RegEnumValueW(root, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        ERROR_NO_MORE_ITEMS);

  // Text comes back byte for byte, its terminator included as written.
  const WCHAR text[] = PROBE_W("abc");
  // The size covers four characters, the three letters and the terminator; the query below must
  // report the same number.
  Check("registry.set-text",
        RegSetValueExW(root, PROBE_W("Text"), 0, REG_SZ, reinterpret_cast<const BYTE*>(text),
                       sizeof(text)),
        ERROR_SUCCESS);
  WCHAR back[8] = {};
  size = sizeof(back);
  Check("registry.query-text",
        RegQueryValueExW(root, PROBE_W("Text"), nullptr, &type, reinterpret_cast<BYTE*>(back),
                         &size),
        ERROR_SUCCESS);
  Check("registry.query-text.size", size, sizeof(text));
  Check("registry.query-text.type", type, REG_SZ);
  Check("registry.query-text.data", Text(back) == PROBE_W("abc"), /*documented=*/true);
  Check("registry.delete-value", RegDeleteValueW(root, PROBE_W("Text")), ERROR_SUCCESS);
  // The line before removed the value, so the same call now finds nothing.
  Check("registry.delete-absent-value", RegDeleteValueW(root, PROBE_W("Text")),
        ERROR_FILE_NOT_FOUND);

  HKEY child = CreateKey(root, PROBE_W("Child"));
  nameLength = 64;
  Check("registry.enum-key.first",
        RegEnumKeyExW(root, 0, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        ERROR_SUCCESS);
  Check("registry.enum-key.name", Text(name, nameLength) == PROBE_W("Child"), /*documented=*/true);
  nameLength = 64;
  Check("registry.enum-key.end",
        RegEnumKeyExW(root, 1, name, &nameLength, nullptr, nullptr, nullptr, nullptr),
        ERROR_NO_MORE_ITEMS);
  HKEY childOther = nullptr;
  Check("registry.open-key-other-case",
        RegOpenKeyExW(root, PROBE_W("CHILD"), 0, KEY_READ, &childOther), ERROR_SUCCESS);
  if (childOther != nullptr) RegCloseKey(childOther);
  RegCloseKey(child);
  // RegDeleteKeyW refuses a key that has subkeys; Child has none.
  Check("registry.delete-empty-key", RegDeleteKeyW(root, PROBE_W("Child")), ERROR_SUCCESS);
  Check("registry.open-deleted-key", RegOpenKeyExW(root, PROBE_W("Child"), 0, KEY_READ, &child),
        ERROR_FILE_NOT_FOUND);

  HKEY reader = nullptr;
  // A null subkey name opens `root` itself again. Rights belong to the handle, so `reader` can
  // only query while `root` keeps full access to the same key.
  Check("registry.open-reader", RegOpenKeyExW(root, nullptr, 0, KEY_QUERY_VALUE, &reader),
        ERROR_SUCCESS);
  HKEY below = nullptr;
  Check("registry.create-without-right",
        RegCreateKeyExW(reader, PROBE_W("Below"), 0, nullptr, 0, KEY_READ, nullptr, &below, nullptr),
        ERROR_ACCESS_DENIED);
  // KEY_QUERY_VALUE includes neither KEY_SET_VALUE, needed here, nor KEY_NOTIFY, needed for the
  // request below.
  Check("registry.set-without-right", SetDword(reader, PROBE_W("Value"), 8), ERROR_ACCESS_DENIED);
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check("registry.notify-without-right",
        RegNotifyChangeKeyValue(reader, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE),
        ERROR_ACCESS_DENIED);
  CloseHandle(event);
  RegCloseKey(reader);
}

// Checks that expect a signal wait up to kPatienceMs. Checks that expect none call Settle first
// and then wait zero, so that a late signal is not mistaken for silence. `event` is auto-reset and
// reused: each step has to consume its signal and its request before the next one arms.
void Notification(HKEY root) {
  HKEY watched = CreateKey(root, PROBE_W("Watched"));
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
  SetDword(watched, PROBE_W("a"), 1);
  Check("registry.notify.value-set", WaitForSingleObject(event, probe::kPatienceMs),
        WAIT_OBJECT_0);
  SetDword(watched, PROBE_W("a"), 2);  // not armed again
  Settle(root);
  Check("registry.notify.one-shot", WaitForSingleObject(event, 0), WAIT_TIMEOUT);

  RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
  // Creating Sub is a change of name, which the filter leaves out, and the value set next belongs
  // to Sub, not to Watched. Neither may use up the request.
  HKEY sub = CreateKey(watched, PROBE_W("Sub"));
  SetDword(sub, PROBE_W("b"), 1);
  Settle(root);
  Check("registry.notify.subkey-value-without-subtree", WaitForSingleObject(event, 0),
        WAIT_TIMEOUT);
  SetDword(watched, PROBE_W("a"), 3);  // uses the request up
  // This wait also resets `event`; a signal left over would satisfy a later check before its own
  // change happened.
  WaitForSingleObject(event, probe::kPatienceMs);

  // A key created deep below, seen by a subtree watch (on a handle of its
  // own, whose first request this is).
  HKEY subtreeKey = nullptr;
  RegOpenKeyExW(root, PROBE_W("Watched"), 0, KEY_NOTIFY, &subtreeKey);
  HANDLE subtreeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  RegNotifyChangeKeyValue(subtreeKey, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                          subtreeEvent, TRUE);
  // Deeper lies two levels below Watched, so the request reaches it only through its subtree flag,
  // and REG_NOTIFY_CHANGE_NAME covers the creation.
  HKEY deeper = CreateKey(sub, PROBE_W("Deeper"));
  Check("registry.notify.subtree-key-created", WaitForSingleObject(subtreeEvent, probe::kPatienceMs),
        WAIT_OBJECT_0);
  RegCloseKey(deeper);
  RegCloseKey(subtreeKey);
  CloseHandle(subtreeEvent);

  // Each request has the scope and filter of its own call, also on a handle
  // whose earlier requests (used up) watched the key alone.
  RegNotifyChangeKeyValue(watched, TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET,
                          event, TRUE);
  HKEY deepest = CreateKey(sub, PROBE_W("Deepest"));
  Check("registry.notify.rearmed-handle-takes-new-scope",
        WaitForSingleObject(event, probe::kPatienceMs), WAIT_OBJECT_0);
  RegCloseKey(deepest);

  // A duplicated key handle can be watched.
  HANDLE copy = nullptr;
  // DUPLICATE_SAME_ACCESS carries over the rights of `watched`, KEY_NOTIFY among them; the access
  // argument of 0 is ignored.
  DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(watched), GetCurrentProcess(),
                  &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
  HANDLE copyEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Check("registry.notify.duplicate-handle",
        RegNotifyChangeKeyValue(reinterpret_cast<HKEY>(copy), FALSE, REG_NOTIFY_CHANGE_LAST_SET,
                                copyEvent, TRUE),
        ERROR_SUCCESS);
  // Written through `watched` while the request is on `copy`, so the signal shows that both
  // handles name one key.
  SetDword(watched, PROBE_W("c"), 1);
  Check("registry.notify.duplicate-handle.fires", WaitForSingleObject(copyEvent, probe::kPatienceMs),
        WAIT_OBJECT_0);
  CloseHandle(copyEvent);
  RegCloseKey(reinterpret_cast<HKEY>(copy));

  // A deleted value notifies as a set one does.
  RegNotifyChangeKeyValue(watched, FALSE, REG_NOTIFY_CHANGE_LAST_SET, event, TRUE);
  RegDeleteValueW(watched, PROBE_W("c"));
  Check("registry.notify.value-deleted", WaitForSingleObject(event, probe::kPatienceMs),
        WAIT_OBJECT_0);

  // Closing the key signals the event.
  HKEY other = nullptr;
  // A handle of its own, so that closing it leaves `watched` and its requests alone.
  RegOpenKeyExW(root, PROBE_W("Watched"), 0, KEY_NOTIFY, &other);
  HANDLE closeEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Check("registry.notify.arm",
        RegNotifyChangeKeyValue(other, FALSE, REG_NOTIFY_CHANGE_LAST_SET, closeEvent, TRUE),
        ERROR_SUCCESS);
  // Nothing in Watched changes after arming, so the signal can only come from this close.
  RegCloseKey(other);
  Check("registry.notify.closing-the-key-signals",
        WaitForSingleObject(closeEvent, probe::kPatienceMs), WAIT_OBJECT_0);
  CloseHandle(closeEvent);

  // Deleting the watched key does not notify.
  HKEY doomed = CreateKey(root, PROBE_W("Doomed"));
  HANDLE deleteEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  RegNotifyChangeKeyValue(doomed, FALSE, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME,
                          deleteEvent, TRUE);
  // `doomed` is still open here: the deletion succeeds all the same, and the handle then reports
  // ERROR_KEY_DELETED.
  Check("registry.delete-key", RegDeleteKeyW(root, PROBE_W("Doomed")), ERROR_SUCCESS);
  Settle(root);
  // Has to come before `doomed` is closed, because closing a key with a pending request signals
  // its event, as checked above.
  Check("registry.notify.deleting-the-key-does-not-notify", WaitForSingleObject(deleteEvent, 0),
        WAIT_TIMEOUT);
  Check("registry.deleted-key.set-value", SetDword(doomed, PROBE_W("v"), 1), ERROR_KEY_DELETED);
  RegCloseKey(doomed);
  CloseHandle(deleteEvent);

  RegCloseKey(sub);
  RegCloseKey(watched);
  CloseHandle(event);
}

void Run() {
  const Text base = probe::Unique(PROBE_W("Software\\ZNTConformance-"));
  DWORD disposition = 0;
  HKEY root = CreateKey(HKEY_LOCAL_MACHINE, base.c_str(), &disposition);
  Check("registry.create-new", root != nullptr, /*documented=*/true);
  // Without the key every later probe would work on a null parent, so the group ends after this
  // one failed check.
  if (root == nullptr) return;
  // A new key is also an empty one, which the enumerations in Values depend on.
  Check("registry.create-new.disposition", disposition, REG_CREATED_NEW_KEY);
  Values(root);
  Notification(root);
  RegCloseKey(root);
  // The key still holds values and nested subkeys such as Watched\Sub\Deeper, which RegDeleteKeyW
  // would refuse; this call removes them all.
  Check("registry.delete-tree", RegDeleteTreeW(HKEY_LOCAL_MACHINE, base.c_str()), ERROR_SUCCESS);
  Check("registry.close-invalid-handle", RegCloseKey(reinterpret_cast<HKEY>(uintptr_t{0x4321})),
        ERROR_INVALID_HANDLE);
}

const probe::Group kGroup("registry", &Run);

}  // namespace
