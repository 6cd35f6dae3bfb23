/*
 * Turns security descriptor text into one self-contained memory block and reads the text back out
 * of such a block. The conversion checks only the outline of the text, not the meaning of its
 * entries, and keeps the text as it was given. Writer and reader share one layout: the header
 * first, the characters straight after it, and a tag that the reader compares before it uses the
 * length.
 */
#include "Platform/kernel/SecurityDescriptor.h"

#include <cstring>

#include "Platform/base/WideText.h"
#include "Platform/file/LocalMemory.h"
#include "Platform/kernel/Kernel.h"

namespace platform::kernel {
namespace {

constexpr uint32_t kMagic = 0x4C44535Au;  // "ZSDL"

// The block: a header and the text with its NUL.
struct DescriptorHeader {
  uint32_t magic;
  uint32_t length;  // code units, without the NUL
};

// Starts with a component ("O:", "G:", "D:" or "S:") and its parentheses
// (the access entries) balance.
bool WellFormed(std::u16string_view text) {
  if (text.size() < 2 || text[1] != u':') return false;
  if (std::u16string_view(u"OGDS").find(text[0]) == std::u16string_view::npos) return false;
  int depth = 0;
  for (char16_t c : text) {
    // Depth may only be 0 or 1, because entries do not nest. "D:(A)" goes 0, 1, 0 and passes;
    // "D:((A))" reaches 2 and "D:)" falls to -1, so both fail at once.
    if (c == u'(') ++depth;
    if (c == u')' && --depth < 0) return false;
    if (depth > 1) return false;
  }
  return depth == 0;
}

}  // namespace

ZNTWString SecurityTextOf(const SECURITY_ATTRIBUTES* attributes) {
  if (attributes == nullptr || attributes->lpSecurityDescriptor == nullptr) return {};
  const auto* header = static_cast<const DescriptorHeader*>(attributes->lpSecurityDescriptor);
  if (header->magic != kMagic) return {};
  const auto* text = reinterpret_cast<const char16_t*>(header + 1);
  return ZNTWString(text, header->length);
}

}  // namespace platform::kernel

BOOL ConvertStringSecurityDescriptorToSecurityDescriptorW(LPCWSTR text, DWORD revision,
                                                          PSECURITY_DESCRIPTOR* descriptor,
                                                          ULONG* size) {
  const std::u16string_view view(text == nullptr ? u"" : text, platform::WideLength(text));
  if (descriptor == nullptr || revision != SDDL_REVISION_1 || !platform::kernel::WellFormed(view)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The size counts bytes and includes the header and the NUL: "D:" needs 8 + (2 + 1) * 2 = 14.
  const size_t bytes =
      sizeof(platform::kernel::DescriptorHeader) + (view.size() + 1) * sizeof(char16_t);
  void* block = LocalAlloc(LMEM_FIXED, bytes);
  if (block == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  auto* header = static_cast<platform::kernel::DescriptorHeader*>(block);
  header->magic = platform::kernel::kMagic;
  header->length = static_cast<uint32_t>(view.size());
  auto* out = reinterpret_cast<char16_t*>(header + 1);
  std::memcpy(out, view.data(), view.size() * sizeof(char16_t));
  out[view.size()] = u'\0';
  *descriptor = block;
  if (size != nullptr) *size = static_cast<ULONG>(bytes);
  return TRUE;
}
