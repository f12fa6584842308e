// SPDX-License-Identifier: MIT
// The message formatter's engine: conversions, widths, number text and the width parser.
#include "statuscode/format.h"

#include "core/primitives.h"

namespace {

// The format text, readable only within its bound; past the bound it reads as NUL.
struct FormatText {
  const CHAR8* p;
  UINTN left;
  CHAR8 Peek(UINTN ahead = 0) const { return ahead < left ? p[ahead] : 0; }
  void Skip(UINTN n) {
    p += n;
    left -= n;
  }
};

// The output buffer and the room left in it, the NUL's byte included.
struct Output {
  CHAR8* p;
  UINTN room;
  INT32 count;
  bool Put(CHAR8 c) {
    if (room <= 1) return false;
    *p++ = c;
    --room;
    ++count;
    return true;
  }
  // Accounts for n characters a nested call wrote at p.
  void Advance(INT32 n) {
    p += n;
    room -= UINTN(n);
    count += n;
  }
};

// The argument slots, readable only within their bound.
struct Slots {
  const UINT8* base;
  UINTN size;
  UINTN used;
  bool Take(UINT32* value) {
    if (size - used < 4) return false;
    const UINT8* s = base + used;
    *value = UINT32(s[0]) | (UINT32(s[1]) << 8) | (UINT32(s[2]) << 16) | (UINT32(s[3]) << 24);
    used += 4;
    return true;
  }
};

constexpr UINTN kUnbounded = ~UINTN(0);
constexpr CHAR8 kGuidFormat[] = "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x";

inline CHAR8 ToUpper(CHAR8 c) { return c >= 'a' && c <= 'z' ? CHAR8(c - 'a' + 'A') : c; }
inline void UpperCase(CHAR8* text, UINTN n) {
  for (UINTN i = 0; i < n; ++i) text[i] = ToUpper(text[i]);
}

template <typename T>
inline T* SlotPointer(UINT32 slot) {
  return reinterpret_cast<T*>(UINTN(slot));
}

// The width parser over a bounded text. *consumed receives the distance to the first character that
// is not part of the number.
INT32 ParseBounded(const CHAR8* text, UINTN length, UINTN* consumed, UINT32 base, UINTN step) {
  if (step == 0) step = 1;
  UINTN i = 0;
  auto at = [&](UINTN k) -> CHAR8 { return k < length ? text[k] : 0; };
  while (at(i) == ' ' || at(i) == '\t') i += step;
  *consumed = i;
  if (at(i) == 0) return 0;
  bool negative = false;
  if (at(i) == '-') {
    negative = true;
    i += step;
  }
  if (at(i) == '+') i += step;
  if (base == 0) {
    if (at(i) == '0' && (at(i + step) == 'x' || at(i + step) == 'X')) {
      base = 16;
      i += 2 * step;
    } else {
      base = at(i) == '0' ? 8 : 10;
    }
  }
  if (base < 2 || base > 36) return 0;
  constexpr UINT64 kSaturated = UINT64(1) << 32;  // above every magnitude a 32-bit result can hold
  UINT64 magnitude = 0;
  for (;; i += step) {
    CHAR8 c = at(i);
    UINT32 digit;
    if (c >= '0' && c <= '9')
      digit = UINT32(c - '0');
    else if (c >= 'a' && c <= 'z')
      digit = UINT32(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      digit = UINT32(c - 'A') + 10;
    else
      break;
    if (digit >= base) break;
    magnitude = magnitude * base + digit;
    if (magnitude > kSaturated) magnitude = kSaturated;
  }
  *consumed = i;
  constexpr UINT64 kLimit = UINT64(1) << 31;
  if (negative) return magnitude >= kLimit ? INT32(-2147483647 - 1) : -INT32(magnitude);
  return magnitude >= kLimit ? INT32(0x7FFFFFFF) : INT32(magnitude);
}

INT32 Engine(CHAR8* buffer, UINTN size, const CHAR8* format, UINTN formatLength, const VOID* arguments,
             UINTN argumentBytes);

// Formats one nested text (a GUID or a status) at the output's position with the room left.
void Nested(Output& out, const CHAR8* format, const UINT32* slots, UINTN slotCount, bool upper) {
  INT32 n = Engine(out.p, out.room, format, kUnbounded, slots, slotCount * 4);
  if (n <= 0) return;
  if (upper) UpperCase(out.p, UINTN(n));
  out.Advance(n);
}

void PutNumber(Output& out, UINT64 value, UINT32 base, bool wide, bool upper, UINT32 width, CHAR8 fill) {
  CHAR8 digits[kNumberScratchSize];
  NumberToText(value, digits, base, wide);
  UINT32 length = 0;
  while (digits[length] != 0) ++length;
  if (upper) UpperCase(digits, length);
  for (UINT32 n = length; n < width; ++n)
    if (!out.Put(fill)) return;
  for (UINT32 i = 0; i < length; ++i)
    if (!out.Put(digits[i])) return;
}

// One conversion after its percent sign. Returns false when its argument lies outside the slots.
bool Convert(Output& out, FormatText& f, Slots& slots) {
  CHAR8 fill = ' ';
  if (f.Peek() == '0') {
    fill = '0';
    f.Skip(1);
  }
  // A negative width (a minus sign, or a * slot with the top bit set) gives no padding: left alignment
  // is not a feature of this engine, and such a width must not fill the buffer.
  UINT32 width = 0;
  if (f.Peek() == '*') {
    f.Skip(1);
    UINT32 w;
    if (!slots.Take(&w)) return false;
    width = INT32(w) < 0 ? 0 : w;
  } else {
    UINTN used;
    INT32 w = ParseBounded(f.p, f.left, &used, 10, 1);
    f.Skip(used);
    width = w < 0 ? 0 : UINT32(w);
  }
  bool wide = false;
  if (f.Peek() == 'l') {
    wide = true;
    f.Skip(1);
  }
  CHAR8 conversion = f.Peek();
  UINT32 slot, high;
  switch (conversion) {
    case 's':
    case 'a': {
      if (!slots.Take(&slot)) return false;
      for (const CHAR8* s = SlotPointer<const CHAR8>(slot); s != nullptr && *s != 0 && out.Put(*s); ++s) {
      }
      break;
    }
    case 'S': {
      if (!slots.Take(&slot)) return false;
      // Read byte by byte: the pointer comes from the caller and need not be aligned.
      for (const UINT8* s = SlotPointer<const UINT8>(slot); s != nullptr && out.room > 1; s += 2) {
        UINT16 c = UINT16(s[0] | (s[1] << 8));
        if (c == 0) break;
        out.Put(CHAR8(c & 0xFF));
      }
      break;
    }
    case 'c':
      if (!slots.Take(&slot)) return false;
      out.Put(CHAR8(slot & 0xFF));
      break;
    case 'g':
    case 'G': {
      if (!slots.Take(&slot)) return false;
      const UINT8* g = SlotPointer<const UINT8>(slot);
      if (g == nullptr) break;
      // Data1 u32, Data2 u16, Data3 u16 little-endian, then the eight bytes of Data4.
      UINT32 parts[11];
      parts[0] = UINT32(g[0]) | (UINT32(g[1]) << 8) | (UINT32(g[2]) << 16) | (UINT32(g[3]) << 24);
      parts[1] = UINT32(g[4]) | (UINT32(g[5]) << 8);
      parts[2] = UINT32(g[6]) | (UINT32(g[7]) << 8);
      for (int i = 0; i < 8; ++i) parts[3 + i] = g[8 + i];
      Nested(out, kGuidFormat, parts, 11, conversion == 'G');
      break;
    }
    case 'r': {
      if (!slots.Take(&slot)) return false;
      const CHAR8* name = StatusCodeName(EFI_STATUS(slot));
      if (name != nullptr) {
        UINT32 parts[1] = {UINT32(UINTN(name))};
        Nested(out, "%s", parts, 1, false);
      } else {
        UINT32 parts[2] = {UINT32(UINTN("Status Code")), slot};
        Nested(out, "%s(%X)", parts, 2, false);
      }
      break;
    }
    case 'd':
    case 'i':
    case 'x':
    case 'X': {
      bool decimal = conversion == 'd' || conversion == 'i';
      if (!slots.Take(&slot)) return false;
      UINT64 value;
      if (wide) {
        if (!slots.Take(&high)) return false;
        value = (UINT64(high) << 32) | slot;
      } else {
        value = decimal ? UINT64(INT64(INT32(slot))) : UINT64(slot);
      }
      PutNumber(out, value, decimal ? 10 : 16, wide, conversion == 'X', width, fill);
      break;
    }
    default:
      // Not a conversion: flag, width and l are dropped and this character is read again as text.
      return true;
  }
  f.Skip(1);
  return true;
}

INT32 Engine(CHAR8* buffer, UINTN size, const CHAR8* format, UINTN formatLength, const VOID* arguments,
             UINTN argumentBytes) {
  if (buffer == nullptr || format == nullptr || size == 0) return -1;
  Output out{buffer, size, 0};
  FormatText f{format, formatLength};
  Slots slots{static_cast<const UINT8*>(arguments), arguments != nullptr ? argumentBytes : 0, 0};
  while (f.Peek() != 0 && out.room > 1) {
    CHAR8 c = f.Peek();
    if (c != '%') {
      out.Put(c);
      f.Skip(1);
    } else if (f.Peek(1) == '%') {
      out.Put('%');
      f.Skip(2);
    } else {
      f.Skip(1);
      if (!Convert(out, f, slots)) break;
    }
  }
  *out.p = 0;
  return out.count;
}

}  // namespace

INT32 FormatAsciiList(CHAR8* Buffer, UINTN Size, const CHAR8* Format, const VOID* Arguments) {
  return Engine(Buffer, Size, Format, kUnbounded, Arguments, kUnbounded);
}

INT32 FormatAsciiBounded(CHAR8* Buffer, UINTN Size, const CHAR8* Format, UINTN FormatLength, const VOID* Arguments,
                         UINTN ArgumentBytes) {
  return Engine(Buffer, Size, Format, FormatLength, Arguments, ArgumentBytes);
}

#if !defined(__i386__)
#error "FormatAscii hands its variable arguments on as 32-bit stack slots"
#endif

INT32 FormatAscii(CHAR8* Buffer, UINTN Size, const CHAR8* Format, ...) {
  // On i386 the variable arguments lie on the stack as consecutive four-byte slots, and the va_list is
  // a pointer to the first of them.
  __builtin_va_list ap;
  __builtin_va_start(ap, Format);
  static_assert(sizeof(ap) == sizeof(VOID*));
  INT32 n = FormatAsciiList(Buffer, Size, Format, reinterpret_cast<const VOID*>(ap));
  __builtin_va_end(ap);
  return n;
}

CHAR8* NumberToText(UINT64 Value, CHAR8* Text, UINT32 Base, BOOLEAN Wide) {
  if (Base != 16) Base = 10;
  bool minus = false;
  if (Base == 10 && INT64(Value) < 0) {
    Value = 0 - Value;
    minus = true;
  }
  if (Base == 16 && !Wide) Value &= 0xFFFFFFFFu;
  CHAR8 reversed[24];
  UINTN n = 0;
  do {
    UINT32 digit;
    Value = DivU64x32(Value, Base, &digit);
    reversed[n++] = "0123456789abcdef"[digit];
  } while (Value != 0);
  UINTN k = 0;
  if (minus) Text[k++] = '-';
  while (n > 0) Text[k++] = reversed[--n];
  Text[k] = 0;
  return Text;
}

INT32 ParseInteger(const CHAR8* Text, const CHAR8** End, UINT32 Base, UINTN Step) {
  if (Text == nullptr) {
    if (End != nullptr) *End = Text;
    return 0;
  }
  UINTN used;
  INT32 v = ParseBounded(Text, kUnbounded, &used, Base, Step);
  if (End != nullptr) *End = Text + used;
  return v;
}
