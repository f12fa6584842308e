// SPDX-License-Identifier: MIT
// Text output of the board PEIMs: a line is reported as an ASCII string status code, so that it goes
// wherever status codes go; while no status-code service is installed it is written to COM1 directly.
#pragma once

#include "board/lib/com1.h"
#include "board/lib/text.h"
#include "pi/pei_services.h"
#include "pi/status_code.h"

namespace board {

inline void Log(const EFI_PEI_SERVICES** services, const char* text) {
  EFI_STATUS_CODE_STRING_DATA data;
  data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Size = sizeof(data) - sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Type = gEfiStatusCodeDataTypeStringGuid;
  data.StringType = EfiStringAscii;
  data.String.Ascii = const_cast<CHAR8*>(text);
  EFI_STATUS s = (*services)->ReportStatusCode(services, EFI_DEBUG_CODE, 0, 0, nullptr,
                                               reinterpret_cast<EFI_STATUS_CODE_DATA*>(&data));
  if (EfiError(s)) Com1Write(text);
}

// A line buffer with the Log call attached: Line(services).Str("...").Hex(x).Str("\n").Send().
class Line : public TextBuffer {
 public:
  explicit Line(const EFI_PEI_SERVICES** services) : TextBuffer(buf_, sizeof(buf_)), services_(services) {}
  void Send() { Log(services_, Text()); }

 private:
  char buf_[160];
  const EFI_PEI_SERVICES** services_;
};

}  // namespace board
