// SPDX-License-Identifier: MIT
// The message formatter: a small printf-style engine that writes bounded, NUL-terminated ASCII.
//
// Conversions: %s %a (ASCII string), %S (UCS-2 string, low bytes), %c, %d %i, %x %X (with l: 64-bit from two
// slots, low half first), %g %G (GUID), %r (EFI_STATUS by name), %% ; an optional 0 flag and a decimal or *
// width, which pads d, i, x and X only. Arguments are consecutive four-byte slots as a 32-bit caller pushes
// them. Output never passes Size bytes, the NUL included.
#pragma once

#include "pi/base.h"

// Digits of a 64-bit value in decimal with its sign and the NUL fit in this many bytes.
constexpr UINTN kNumberScratchSize = 32;

// Formats Format with the argument slots at Arguments into Buffer. Returns the number of characters
// written, the NUL not counted; -1 with nothing written when Buffer or Format is NULL or Size is 0.
INT32 FormatAsciiList(CHAR8* Buffer, UINTN Size, const CHAR8* Format, const VOID* Arguments);

// The variable-argument form.
INT32 FormatAscii(CHAR8* Buffer, UINTN Size, const CHAR8* Format, ...);

// The form for a format and arguments that come from a caller's data: the format is read only within
// its first FormatLength bytes (a NUL ends it earlier), the slots only within ArgumentBytes. A
// conversion whose argument lies outside the slots ends the text there.
INT32 FormatAsciiBounded(CHAR8* Buffer, UINTN Size, const CHAR8* Format, UINTN FormatLength, const VOID* Arguments,
                         UINTN ArgumentBytes);

// The name of a status value, or NULL when it has none.
const CHAR8* StatusCodeName(EFI_STATUS Status);

// Writes the digits of Value into Text (at least kNumberScratchSize bytes), most significant first,
// NUL-terminated, and returns Text. Base is 10 (negative values as signed 64-bit get a minus sign) or 16
// (only the low 32 bits unless Wide); any other base is taken as 10.
CHAR8* NumberToText(UINT64 Value, CHAR8* Text, UINT32 Base, BOOLEAN Wide);

// Reads a number: blanks and tabs are skipped, then one '-' and one '+' are accepted; Base 0 picks 16
// for 0x, 8 for a leading 0, else 10. Saturates at 0x7FFFFFFF and -2^31. *End (when not NULL) is set to
// the first character that is not a digit. Step is the distance between characters (1 for ASCII).
INT32 ParseInteger(const CHAR8* Text, const CHAR8** End, UINT32 Base, UINTN Step);
