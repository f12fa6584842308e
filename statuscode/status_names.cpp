// SPDX-License-Identifier: MIT
// Names of status values for the formatter's %r conversion.
#include "statuscode/format.h"

namespace {

constexpr UINT32 kErrorBit = 0x80000000;
constexpr UINT32 kOemBit = 0x40000000;
constexpr UINT32 kPiBit = 0x20000000;
// Clears the three class bits above, leaving the table index: 0x8000000E gives 14.
constexpr UINT32 kCodeMask = 0x1FFFFFFF;

// UEFI errors by their code: index n names 0x80000000 | n. Codes 29 and 30 are not assigned.
constexpr const CHAR8* kErrorNames[] = {
    nullptr,
    "EFI_LOAD_ERROR",
    "EFI_INVALID_PARAMETER",
    "EFI_UNSUPPORTED",
    "EFI_BAD_BUFFER_SIZE",
    "EFI_BUFFER_TOO_SMALL",
    "EFI_NOT_READY",
    "EFI_DEVICE_ERROR",
    "EFI_WRITE_PROTECTED",
    "EFI_OUT_OF_RESOURCES",
    "EFI_VOLUME_CORRUPTED",
    "EFI_VOLUME_FULL",
    "EFI_NO_MEDIA",
    "EFI_MEDIA_CHANGED",
    "EFI_NOT_FOUND",
    "EFI_ACCESS_DENIED",
    "EFI_NO_RESPONSE",
    "EFI_NO_MAPPING",
    "EFI_TIMEOUT",
    "EFI_NOT_STARTED",
    "EFI_ALREADY_STARTED",
    "EFI_ABORTED",
    "EFI_ICMP_ERROR",
    "EFI_TFTP_ERROR",
    "EFI_PROTOCOL_ERROR",
    "EFI_INCOMPATIBLE_VERSION",
    "EFI_SECURITY_VIOLATION",
    "EFI_CRC_ERROR",
    "EFI_END_OF_MEDIA",
    nullptr,
    nullptr,
    "EFI_END_OF_FILE",
    "EFI_INVALID_LANGUAGE",
};
// Codes 0 to 32 make 33 entries. A dropped or added line would shift every later name, and this
// stops the build.
static_assert(sizeof(kErrorNames) / sizeof(kErrorNames[0]) == 33);

constexpr const CHAR8* kWarningNames[] = {
    nullptr, "EFI_WARN_UNKNOWN_GLYPH", "EFI_WARN_DELETE_FAILURE", "EFI_WARN_WRITE_FAILURE",
    "EFI_WARN_BUFFER_TOO_SMALL",
};
// The PI tables start at code 0, so 0x20000000 already has a name; the other tables hold NULL
// there.
constexpr const CHAR8* kPiWarningNames[] = {"EFI_WARN_INTERRUPT_SOURCE_PENDING", "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"};
constexpr const CHAR8* kPiErrorNames[] = {"EFI_INTERRUPT_PENDING", "EFI_REQUEST_UNLOAD_IMAGE",
                                          "EFI_NOT_AVAILABLE_YET"};
constexpr const CHAR8* kOemErrorNames[] = {nullptr, "EFI_DBE_EOF", "EFI_DBE_BOF"};

// N comes from the array itself, so the bound follows the table when entries are added.
template <UINTN N>
const CHAR8* Pick(const CHAR8* const (&names)[N], UINT32 code) {
  return code < N ? names[code] : nullptr;
}

}  // namespace

const CHAR8* StatusCodeName(EFI_STATUS Status) {
  UINT32 s = UINT32(Status);
  UINT32 code = s & kCodeMask;
  // Must come before the table lookup, where code 0 of the warnings would give NULL.
  if (s == 0) return "EFI_SUCCESS";
  if (!(s & kErrorBit)) {
    if (s & kPiBit) return Pick(kPiWarningNames, code);
    return (s & kOemBit) ? nullptr : Pick(kWarningNames, code);
  }
  // PI is tested before OEM, so a value with both bits set is looked up as PI: 0xE0000001 gives
  // EFI_REQUEST_UNLOAD_IMAGE.
  if (s & kPiBit) return Pick(kPiErrorNames, code);
  if (s & kOemBit) return Pick(kOemErrorNames, code);
  // Unassigned or too large codes give NULL, and %r then prints the number: 0x8000001D becomes
  // "Status Code(8000001D)".
  return Pick(kErrorNames, code);
}
