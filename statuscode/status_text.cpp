// SPDX-License-Identifier: MIT
// The text of a status code: strings, debug messages, assertions and error lines. The data comes from
// the reporter and is read only inside the size its header gives.
#include "core/primitives.h"
#include "statuscode/format.h"
#include "statuscode/status_code.h"

namespace {

constexpr UINTN kMaxStringBytes = kStatusTextSize - 1;

// The reporter's data: the header, and the number of bytes from its start that may be read.
struct DataView {
  const UINT8* base;
  UINTN size;
  bool Has(UINTN offset, UINTN length) const { return offset <= size && length <= size - offset; }
  UINT32 U32(UINTN offset) const {
    const UINT8* p = base + offset;
    return UINT32(p[0]) | (UINT32(p[1]) << 8) | (UINT32(p[2]) << 16) | (UINT32(p[3]) << 24);
  }
  // Length of the NUL-terminated text at offset, or -1 when no NUL lies inside the data.
  INTN TextLength(UINTN offset) const {
    for (UINTN i = offset; i < size; ++i)
      if (base[i] == 0) return INTN(i - offset);
    return -1;
  }
};

DataView ViewOf(CONST EFI_STATUS_CODE_DATA* data) {
  return DataView{reinterpret_cast<const UINT8*>(data), UINTN(data->HeaderSize) + data->Size};
}

bool IsType(CONST EFI_STATUS_CODE_DATA* data, const EFI_GUID& guid) { return CompareGuid(&data->Type, &guid); }

void ErrorText(EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value, CHAR8* buffer) {
  if ((codeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return;
  UINT32 slots[5] = {EFI_ERROR_CODE, codeType >> 24, value >> 24, (value >> 16) & 0xFF, value & 0xFFFF};
  FormatAsciiList(buffer, kStatusTextSize, "ERROR: Type:%X; Severity:%X; Class:%X; Subclass:%X; Operation: %X\n",
                  slots);
}

// The assertion record at base B: line number at B + 20, file name at B + 32, description after the
// file name's NUL. Both strings must end inside the data; a record that does not is no assertion.
bool AssertionText(const DataView& d, UINTN b, CHAR8* buffer) {
  UINTN file = b + kAssertFileNameOffset;
  if (!d.Has(b + kAssertDataOffset, 4) || !d.Has(file, 0)) return false;
  INTN fileLength = d.TextLength(file);
  if (fileLength < 0) return false;
  UINTN description = file + UINTN(fileLength) + 1;
  if (d.TextLength(description) < 0) return false;
  UINT32 slots[3] = {UINT32(UINTN(d.base + file)), d.U32(b + kAssertDataOffset), UINT32(UINTN(d.base + description))};
  FormatAsciiList(buffer, kStatusTextSize, "ASSERT: %s, (%d) - %s", slots);
  return true;
}

void StringText(const DataView& d, CHAR8* buffer) {
  if (!d.Has(KEEL_OFFSET_OF(EFI_STATUS_CODE_STRING_DATA, String), sizeof(UINT32))) return;
  UINT32 type = d.U32(KEEL_OFFSET_OF(EFI_STATUS_CODE_STRING_DATA, StringType));
  UINTN at = d.U32(KEEL_OFFSET_OF(EFI_STATUS_CODE_STRING_DATA, String));
  if (at == 0) return;
  UINTN n = 0;
  if (type == EfiStringAscii) {
    for (auto* s = reinterpret_cast<const CHAR8*>(at); n < kMaxStringBytes && s[n] != 0; ++n) buffer[n] = s[n];
  } else if (type == EfiStringUnicode) {
    // One byte per UCS-2 character, its low 8 bits; read bytewise since the pointer need not be aligned.
    for (auto* s = reinterpret_cast<const UINT8*>(at); n < kMaxStringBytes && (s[2 * n] | s[2 * n + 1]) != 0; ++n)
      buffer[n] = CHAR8(s[2 * n]);
  }
  buffer[n] = 0;
}

void DebugText(const DataView& d, CHAR8* buffer) {
  // The format follows the 96-byte argument area; both must lie inside the data.
  if (!d.Has(kDebugFormatOffset, 1)) return;
  FormatAsciiBounded(buffer, kStatusTextSize, reinterpret_cast<const CHAR8*>(d.base + kDebugFormatOffset),
                     d.size - kDebugFormatOffset, d.base + KEEL_OFFSET_OF(STATUS_CODE_DEBUG_MESSAGE, Arguments),
                     kDebugArgumentBytes);
}

// What a file report found, as its detail line says it.
struct FILE_REPORT_TEXT {
  UINT32 Reason;
  const CHAR8* Format;  // after "  PEIM|file GUID at offset 0xO of volume 0xV: "; one slot: Status or Detail
};
constexpr FILE_REPORT_TEXT kFileReportTexts[] = {
    {FileReportNotLoaded, "not loaded, %r"},
    {FileReportLayoutNotInPlace, "not run in place (its sections are not at their RVAs in the file), waits for memory"},
    {FileReportBaseNotInPlace, "not run in place (linked for another address), waits for memory"},
    {FileReportHeaderChecksum, "header checksum wrong, the volume's file list ends here"},
    {FileReportFileSize, "size 0x%X out of bounds, the volume's file list ends here"},
    {FileReportFileState, "state byte 0x%02X, the volume's file list ends here"},
    {FileReportSections, "sections damaged (%r), not dispatched"},
    {FileReportVolumeHeader, "header damaged or not within the 0x%X bytes announced, not entered"},
};

// The error line, then a line naming the volume and file and what was found there. A report whose
// data is too short, or whose reason is unknown, keeps the error line alone.
void FileReportText(EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value, const DataView& d, CHAR8* buffer) {
  ErrorText(codeType, value, buffer);
  if (!d.Has(0, sizeof(STATUS_CODE_FILE_DATA))) return;
  STATUS_CODE_FILE_DATA r;
  CopyRecord(&r, reinterpret_cast<const STATUS_CODE_FILE_DATA*>(d.base));
  const FILE_REPORT_TEXT* text = nullptr;
  for (const FILE_REPORT_TEXT& t : kFileReportTexts)
    if (t.Reason == r.Reason) text = &t;
  if (text == nullptr) return;
  UINTN used = 0;
  while (buffer[used] != 0) ++used;
  const BOOLEAN walk = r.Reason >= FileReportHeaderChecksum && r.Reason <= FileReportFileState;
  UINT32 head[4] = {UINT32(UINTN(walk ? "file" : "PEIM")), UINT32(UINTN(d.base + KEEL_OFFSET_OF(STATUS_CODE_FILE_DATA, FileName))),
                    r.FileOffset, UINT32(r.Volume)};
  INT32 n;
  if (r.Reason == FileReportVolumeHeader) {
    UINT32 volume[1] = {UINT32(r.Volume)};
    n = FormatAsciiList(buffer + used, kStatusTextSize - used, "  volume 0x%X: ", volume);
  } else {
    n = FormatAsciiList(buffer + used, kStatusTextSize - used, "  %a %G at offset 0x%X of volume 0x%X: ", head);
  }
  if (n < 0) return;
  used += UINTN(n);
  UINT32 slot[1] = {r.Reason == FileReportNotLoaded || r.Reason == FileReportSections ? UINT32(r.Status) : r.Detail};
  n = FormatAsciiList(buffer + used, kStatusTextSize - used, text->Format, slot);
  if (n < 0) return;
  used += UINTN(n);
  FormatAsciiList(buffer + used, kStatusTextSize - used, "\n", slot);
}

bool IsAssertionCode(EFI_STATUS_CODE_TYPE codeType, EFI_STATUS_CODE_VALUE value) {
  return (codeType & EFI_STATUS_CODE_TYPE_MASK) == EFI_ERROR_CODE &&
         (codeType & EFI_STATUS_CODE_SEVERITY_MASK) == EFI_ERROR_UNRECOVERED &&
         (value & EFI_STATUS_CODE_OPERATION_MASK) == kAssertOperation;
}

}  // namespace

VOID StatusCodeToText(EFI_STATUS_CODE_TYPE CodeType, EFI_STATUS_CODE_VALUE Value, CONST EFI_STATUS_CODE_DATA* Data,
                      CHAR8* Buffer) {
  Buffer[0] = 0;
  if (Data == nullptr) return ErrorText(CodeType, Value, Buffer);
  DataView d = ViewOf(Data);
  if (IsType(Data, gEfiStatusCodeDataTypeStringGuid)) return StringText(d, Buffer);
  if (IsType(Data, gEfiStatusCodeDataTypeDebugGuid)) return DebugText(d, Buffer);
  if (IsType(Data, gEfiStatusCodeSpecificDataGuid)) {
    if (IsAssertionCode(CodeType, Value) && AssertionText(d, 0, Buffer)) return;
    return ErrorText(CodeType, Value, Buffer);
  }
  if (IsType(Data, gStatusCodeFileDataGuid)) return FileReportText(CodeType, Value, d, Buffer);
  if (IsType(Data, gStatusCodeAssertDataGuid)) {
    if (AssertionText(d, sizeof(EFI_STATUS_CODE_DATA), Buffer)) return;
    return ErrorText(CodeType, Value, Buffer);
  }
  ErrorText(CodeType, Value, Buffer);
}
