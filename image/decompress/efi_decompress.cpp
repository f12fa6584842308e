// SPDX-License-Identifier: MIT
// EFI standard decompression: LZ77 literals and matches coded with per-block canonical Huffman tables.
// Accepts the Tiano variant (5-bit position-set count) and the original one (4-bit), Tiano first.
//
// Every field of the stream is untrusted. A code length above 16, an over-full or incomplete code, a
// count or run larger than its array, a symbol outside its set, a tree that would outgrow its arrays and
// a match reaching before the start of the output all mark the attempt as a bad table. Input is read only
// inside the CompSize bytes after the header (zeros beyond), output only below OrigSize, and every loop
// either consumes a counted resource or produces at least one output byte, so decoding always ends.
//
// The data does not say which of the two variants it is, and a stream of one often parses in the other.
// An attempt is therefore accepted only when the stream is consistent to its end under that width: the
// symbols produce exactly OrigSize bytes (no match runs past it), the last block's symbol count is used
// up, and the bits consumed end inside the last of the CompSize bytes (no bit read past them, no whole
// byte left over). A stream cut short, or one with CompSize 0, fails instead of decoding zero bits. A
// block whose Position set is one symbol other than 0 must also use it in a match: an encoder names 0
// for a block without matches, and a UEFI-form block read with the Tiano width (its 0000 0000 header
// read as 00000 000xx) mostly names another. A UEFI-form block without matches whose next two bits
// are 0 still reads the same in both widths; such a stream is valid in both, and the Tiano reading,
// tried first, wins.
#include "core/base/bytes.h"
#include "core/primitives.h"
#include "image/decompress/decompress.h"

namespace {

constexpr UINT32 kHeaderSize = 8;
constexpr UINT32 kCharLenSymbols = 510;  // NC: 256 literals and match lengths 3..256
constexpr UINT32 kCharLenCountBits = 9;
constexpr UINT32 kExtraSymbols = 19;  // NT
constexpr UINT32 kExtraCountBits = 5;
constexpr UINT32 kExtraSpecial = 3;  // a run of zero lengths follows the third Extra length
constexpr UINT32 kPositionSymbols = 31;  // the shared Extra/Position length array
constexpr UINT32 kCharLenTableBits = 12;
constexpr UINT32 kPositionTableBits = 8;
constexpr UINT32 kTreeNodes = 2 * kCharLenSymbols - 1;
constexpr UINT32 kMaxCodeLength = 16;
constexpr UINT32 kMatchLengthBias = 253;  // symbol c >= 256 is a match of c - 253 bytes
constexpr UINT8 kTianoPositionBits = 5;
constexpr UINT8 kEfiPositionBits = 4;

// The decoder's whole state, kept in the caller's scratch area.
struct EFI_DECOMPRESS_SCRATCH {
  const UINT8* SourceBase;
  UINT8* DestinationBase;
  UINT32 OutputCount;
  UINT32 InputCount;
  UINT16 BitCount;
  UINT32 BitBuffer;
  UINT32 SubBitBuffer;
  UINT16 BlockSize;
  UINT32 RemainingInput;
  UINT32 OutputSize;
  UINT16 BadTable;
  UINT16 Left[kTreeNodes];
  UINT16 Right[kTreeNodes];
  UINT8 CharLenLength[kCharLenSymbols];
  UINT8 PositionLength[kPositionSymbols];
  UINT16 CharLenTable[1u << kCharLenTableBits];
  UINT16 PositionTable[1u << kPositionTableBits];
  UINT8 PositionBits;
};
#if defined(__i386__)
static_assert(sizeof(EFI_DECOMPRESS_SCRATCH) == EFI_DECOMPRESS_SCRATCH_SIZE);
static_assert(KEEL_OFFSET_OF(EFI_DECOMPRESS_SCRATCH, Left) == 42);
static_assert(KEEL_OFFSET_OF(EFI_DECOMPRESS_SCRATCH, CharLenTable) == 4660);
static_assert(KEEL_OFFSET_OF(EFI_DECOMPRESS_SCRATCH, PositionBits) == 13364);
#endif
// The last field ends at least 3 bytes before the end of the record, so a record placed at the next
// 4-byte boundary of an unaligned scratch area still ends inside it.
static_assert(KEEL_OFFSET_OF(EFI_DECOMPRESS_SCRATCH, PositionBits) + 1 + 3 <= EFI_DECOMPRESS_SCRATCH_SIZE);

// Word access that may be unaligned and may alias the byte buffers.
typedef UINT32 __attribute__((aligned(1), may_alias)) UnalignedWord;

// Most-significant-bit-first reader over the bit stream. The top `bits` bits of `hold` are the next bits
// of the stream; Peek() guarantees at least 24 of them. Past the end of the stream it supplies zero bits.
// A refill may load up to 7 bits beyond the count: they are the stream's own next bits at the positions
// they will have when counted, so loading them again later changes nothing.
struct BitReader {
  const UINT8* begin;
  const UINT8* cur;
  const UINT8* end;
  const UINT8* wordEnd;  // a whole word can be loaded from below here
  UINT32 hold;
  UINT32 bits;
  UINT32 padding;  // zero bytes supplied past the end of the stream

  void Start(const UINT8* source, UINT32 size) {
    begin = source;
    cur = source;
    end = source + size;
    wordEnd = size >= 4 ? end - 3 : source;
    hold = 0;
    bits = 0;
    padding = 0;
  }
  // Bits taken from the stream so far, the zero bits supplied past its end included.
  UINT64 Consumed() const { return (UINT64(cur - begin) + padding) * 8 - bits; }
  __attribute__((always_inline)) void Refill() {
    if (bits >= 24) return;
    if (cur < wordEnd) {
      UINT32 w = __builtin_bswap32(*reinterpret_cast<const UnalignedWord*>(cur));
      hold |= w >> bits;
      cur += (31 - bits) >> 3;
      bits |= 24;
      return;
    }
    while (bits <= 24) {
      UINT32 b = 0;
      if (cur < end) {
        b = *cur++;
      } else {
        ++padding;
      }
      hold |= b << (24 - bits);
      bits += 8;
    }
  }
  // The next 32 bits, of which the top 24 at least are the stream's.
  __attribute__((always_inline)) UINT32 Peek() {
    Refill();
    return hold;
  }
  // n <= bits (at most 24 after a Peek).
  __attribute__((always_inline)) void Skip(UINT32 n) {
    hold <<= n;
    bits -= n;
  }
  // 1 <= n <= 32.
  UINT32 Get(UINT32 n) {
    if (n > 16) {
      UINT32 high = Get(n - 16);
      return (high << 16) | Get(16);
    }
    UINT32 v = Peek() >> (32 - n);
    Skip(n);
    return v;
  }
};

// A direct-table entry is a symbol with its code length in the top five bits, or (length 0) the root
// of the tree below it, or the one symbol of a single-symbol set, which costs no bits.
constexpr UINT32 kEntryLengthShift = 11;
constexpr UINT32 kEntrySymbolMask = (1u << kEntryLengthShift) - 1;
static_assert(kTreeNodes <= kEntrySymbolMask && (kMaxCodeLength << kEntryLengthShift) <= 0xFFFF);

// Builds the direct lookup table (and the tree for longer codes) of a canonical code. Returns FALSE for
// a length above 16 or a code that neither fills the code space exactly nor is empty.
BOOLEAN MakeTable(UINT32 symbols, const UINT8* lengths, UINT32 tableBits, UINT16* table, UINT16* left,
                  UINT16* right) {
  UINT32 count[kMaxCodeLength + 1] = {};
  for (UINT32 i = 0; i < symbols; ++i) {
    if (lengths[i] > kMaxCodeLength) return FALSE;
    count[lengths[i]]++;
  }
  UINT32 start[kMaxCodeLength + 2];
  start[1] = 0;
  for (UINT32 len = 1; len <= kMaxCodeLength; ++len) start[len + 1] = start[len] + (count[len] << (16 - len));
  const UINT32 tableSize = 1u << tableBits;
  for (UINT32 i = 0; i < tableSize; ++i) table[i] = 0;
  // An empty code decodes every lookup as symbol 0 of length 0; nothing but an exact fill is a code.
  if (start[kMaxCodeLength + 1] == 0) return TRUE;
  if (start[kMaxCodeLength + 1] != 0x10000) return FALSE;

  const UINT32 drop = 16 - tableBits;
  UINT32 avail = symbols;
  const UINT32 branchBit = 1u << (15 - tableBits);
  for (UINT32 ch = 0; ch < symbols; ++ch) {
    UINT32 len = lengths[ch];
    if (len == 0) continue;
    UINT32 code = start[len];
    UINT32 next = code + (1u << (16 - len));
    if (len <= tableBits) {
      UINT32 from = code >> drop, to = next >> drop;
      if (to > tableSize) return FALSE;
      UINT16 entry = UINT16(ch | (len << kEntryLengthShift));
      for (UINT32 i = from; i < to; ++i) table[i] = entry;
    } else {
      if ((code >> drop) >= tableSize) return FALSE;
      UINT16* p = &table[code >> drop];
      UINT32 k = code;
      for (UINT32 i = len - tableBits; i != 0; --i) {
        if (*p == 0) {
          if (avail >= kTreeNodes) return FALSE;
          left[avail] = right[avail] = 0;
          *p = UINT16(avail++);
        } else if (*p < symbols || *p >= kTreeNodes) {
          return FALSE;  // a leaf on the path: not a prefix code
        }
        p = (k & branchBit) ? &right[*p] : &left[*p];
        k <<= 1;
      }
      if (*p != 0) return FALSE;
      *p = UINT16(ch);
    }
    start[len] = next;
  }
  return TRUE;
}

class Decoder {
 public:
  Decoder(EFI_DECOMPRESS_SCRATCH* s, const UINT8* source, UINT32 compSize, UINT8* destination, UINT32 origSize)
      : s_(s), dst_(destination), outSize_(origSize) {
    r_.Start(source, compSize);
  }

  // Decodes until the output is full. FALSE on a bad table.
  BOOLEAN Run() {
    // The hot state lives in locals: the output's byte stores may alias any member, locals they cannot.
    BitReader r = r_;
    UINT8* const dst = dst_;
    const UINT32 outSize = outSize_;
    const UINT16* const cTable = s_->CharLenTable;
    const UINT8* const cLen = s_->CharLenLength;
    UINT32 out = 0;
    UINT16 blockLeft = 0;
    BOOLEAN ok = TRUE;
    BOOLEAN matched = FALSE;  // the current block decoded a match
    while (out < outSize) {
      if (blockLeft == 0) {
        if (unusedPosition_ && !matched) {
          ok = FALSE;
          break;
        }
        matched = FALSE;
        blockLeft = UINT16(r.Get(16));
        r_ = r;
        ok = ReadBlockTables();
        r = r_;
        if (!ok) break;
      }
      --blockLeft;
      UINT32 peek = r.Peek();
      UINT32 e = cTable[peek >> (32 - kCharLenTableBits)];
      UINT32 c = e & kEntrySymbolMask;
      UINT32 n = e >> kEntryLengthShift;
      if (c >= kCharLenSymbols) {
        c = Walk(c, peek, 1u << (31 - kCharLenTableBits), kCharLenSymbols);
        if (c >= kCharLenSymbols) {
          ok = FALSE;
          break;
        }
        n = cLen[c];
      }
      r.Skip(n);
      if (c < 256) {
        dst[out++] = UINT8(c);
        continue;
      }
      matched = TRUE;
      UINT32 length = c - kMatchLengthBias;
      UINT32 distance = DecodePosition(r);
      if (distance >= out) {  // reaches before the first byte produced
        ok = FALSE;
        break;
      }
      UINT32 left = outSize - out;
      if (length > left) {  // the stream describes more than OrigSize bytes
        ok = FALSE;
        break;
      }
      CopyMatch(dst + out, distance + 1, length, left);
      out += length;
    }
    r_ = r;
    if (ok) ok = blockLeft == 0 && EndsAtCompSize() && !(unusedPosition_ && !matched);
    if (!ok) return Fail(out);
    Finish(out);
    return TRUE;
  }

 private:
  // Copies length bytes from back bytes before to; overlapping copies repeat the recent bytes. `room`
  // (at least length) is what the destination holds from `to` on: with 7 bytes to spare the copy moves
  // whole 8-byte chunks and may write up to 7 bytes past the match, which later output overwrites.
  static __attribute__((always_inline)) void CopyMatch(UINT8* to, UINT32 back, UINT32 length, UINT32 room) {
    const UINT8* from = to - back;
    UINT32 i = 0;
    if (back >= 8 && room - length >= 7) {
      do {
        UINT32 a = reinterpret_cast<const UnalignedWord*>(from + i)[0];
        UINT32 b = reinterpret_cast<const UnalignedWord*>(from + i)[1];
        reinterpret_cast<UnalignedWord*>(to + i)[0] = a;
        reinterpret_cast<UnalignedWord*>(to + i)[1] = b;
        i += 8;
      } while (i < length);
      return;
    }
    if (back == 1 && length >= 4) {  // a run of one byte
      UINT32 word = UINT32(from[0]) * 0x01010101u;
      for (; i + 4 <= length; i += 4) *reinterpret_cast<UnalignedWord*>(to + i) = word;
    } else if (back >= 4) {
      for (; i + 4 <= length; i += 4)
        *reinterpret_cast<UnalignedWord*>(to + i) = *reinterpret_cast<const UnalignedWord*>(from + i);
    }
    for (; i < length; ++i) to[i] = from[i];
  }

  // The last bit consumed lies in the last byte of the stream.
  BOOLEAN EndsAtCompSize() const {
    UINT64 consumed = r_.Consumed();
    UINT64 size = UINT64(r_.end - r_.begin) * 8;
    return consumed <= size && consumed + 8 > size;
  }

  BOOLEAN Fail(UINT32 out) {
    s_->BadTable = 1;
    Finish(out);
    return FALSE;
  }
  void Finish(UINT32 out) {
    s_->OutputCount = out;
    s_->InputCount = UINT32(r_.cur - s_->SourceBase);
    s_->RemainingInput = UINT32(r_.end - r_.cur);
    s_->BitBuffer = r_.hold;
  }

  // Follows the tree below a direct-table entry, one stream bit per level, starting at `mask`.
  UINT32 Walk(UINT32 node, UINT32 peek, UINT32 mask, UINT32 symbols) const {
    while (node >= symbols && mask != 0) {
      if (node >= kTreeNodes) return kTreeNodes;
      node = (peek & mask) ? s_->Right[node] : s_->Left[node];
      mask >>= 1;
    }
    return node >= symbols ? kTreeNodes : node;
  }

  BOOLEAN ReadBlockTables() {
    if (!ReadPositionLengths(kExtraSymbols, kExtraCountBits, kExtraSpecial)) return FALSE;
    if (!ReadCharLenLengths()) return FALSE;
    return ReadPositionLengths(kPositionSymbols, s_->PositionBits, 0xFFFFFFFFu);
  }

  // Code lengths of the Extra set (symbols = 19) or the Position set (symbols = 31) into the shared
  // length array and table.
  BOOLEAN ReadPositionLengths(UINT32 symbols, UINT32 countBits, UINT32 special) {
    UINT8* len = s_->PositionLength;
    UINT32 n = r_.Get(countBits);
    if (n == 0) {
      UINT32 only = r_.Get(countBits);
      if (only >= symbols) return FALSE;
      if (symbols == kPositionSymbols) unusedPosition_ = only != 0;
      for (UINT32 i = 0; i < (1u << kPositionTableBits); ++i) s_->PositionTable[i] = UINT16(only);
      for (UINT32 i = 0; i < kPositionSymbols; ++i) len[i] = 0;
      return TRUE;
    }
    if (n > symbols) return FALSE;
    if (symbols == kPositionSymbols) unusedPosition_ = FALSE;
    UINT32 i = 0;
    while (i < n) {
      UINT32 peek = r_.Peek();
      UINT32 c = peek >> 29;
      if (c == 7) {
        UINT32 mask = 1u << 28;
        while ((peek & mask) != 0) {
          mask >>= 1;
          if (++c > kMaxCodeLength) return FALSE;
        }
      }
      r_.Skip(c < 7 ? 3 : c - 3);
      len[i++] = UINT8(c);
      if (i == special) {
        UINT32 zeros = r_.Get(2);
        if (i + zeros > symbols) return FALSE;
        while (zeros-- != 0) len[i++] = 0;
      }
    }
    while (i < kPositionSymbols) len[i++] = 0;
    return MakeTable(symbols, len, kPositionTableBits, s_->PositionTable, s_->Left, s_->Right);
  }

  // Char&Len code lengths, each coded with the Extra set just read.
  BOOLEAN ReadCharLenLengths() {
    UINT8* len = s_->CharLenLength;
    UINT32 n = r_.Get(kCharLenCountBits);
    if (n == 0) {
      UINT32 only = r_.Get(kCharLenCountBits);
      if (only >= kCharLenSymbols) return FALSE;
      for (UINT32 i = 0; i < kCharLenSymbols; ++i) len[i] = 0;
      for (UINT32 i = 0; i < (1u << kCharLenTableBits); ++i) s_->CharLenTable[i] = UINT16(only);
      return TRUE;
    }
    if (n > kCharLenSymbols) return FALSE;
    UINT32 i = 0;
    while (i < n) {
      UINT32 peek = r_.Peek();
      UINT32 e = s_->PositionTable[peek >> (32 - kPositionTableBits)];
      UINT32 c = e & kEntrySymbolMask;
      UINT32 n = e >> kEntryLengthShift;
      if (c >= kExtraSymbols) {
        c = Walk(c, peek, 1u << (31 - kPositionTableBits), kExtraSymbols);
        if (c >= kExtraSymbols) return FALSE;
        n = s_->PositionLength[c];
      }
      r_.Skip(n);
      if (c <= 2) {
        UINT32 zeros = c == 0 ? 1 : c == 1 ? r_.Get(4) + 3 : r_.Get(kCharLenCountBits) + 20;
        if (zeros > kCharLenSymbols - i) return FALSE;
        while (zeros-- != 0) len[i++] = 0;
      } else {
        len[i++] = UINT8(c - 2);
      }
    }
    while (i < kCharLenSymbols) len[i++] = 0;
    return MakeTable(kCharLenSymbols, len, kCharLenTableBits, s_->CharLenTable, s_->Left, s_->Right);
  }

  // A match distance minus one: 0 and 1 directly, otherwise 2^(p-1) plus p-1 more bits.
  __attribute__((always_inline)) UINT32 DecodePosition(BitReader& r) {
    UINT32 peek = r.Peek();
    UINT32 e = s_->PositionTable[peek >> (32 - kPositionTableBits)];
    UINT32 p = e & kEntrySymbolMask;
    UINT32 n = e >> kEntryLengthShift;
    if (p >= kPositionSymbols) {
      p = Walk(p, peek, 1u << (31 - kPositionTableBits), kPositionSymbols);
      if (p >= kPositionSymbols) return 0xFFFFFFFFu;
      n = s_->PositionLength[p];
    }
    r.Skip(n);
    if (p <= 1) return p;
    return (1u << (p - 1)) + r.Get(p - 1);
  }

  BOOLEAN unusedPosition_ = FALSE;  // the block's Position set is one symbol other than 0
  EFI_DECOMPRESS_SCRATCH* s_;
  UINT8* dst_;
  UINT32 outSize_;
  BitReader r_;
};

}  // namespace

EFI_STATUS EfiGetInfo(CONST VOID* Source, UINT32 SourceSize, UINT32* DestinationSize, UINT32* ScratchSize) {
  if (ScratchSize != NULL) *ScratchSize = EFI_DECOMPRESS_SCRATCH_SIZE;
  if (Source == NULL || DestinationSize == NULL || ScratchSize == NULL || SourceSize < kHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  *DestinationSize = Get32(static_cast<const UINT8*>(Source) + 4);
  return EFI_SUCCESS;
}

EFI_STATUS EfiDecompress(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                         VOID* Scratch, UINT32 ScratchSize) {
  return EfiDecompressForm(Source, SourceSize, Destination, DestinationSize, Scratch, ScratchSize, NULL);
}

EFI_STATUS EfiDecompressForm(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                             VOID* Scratch, UINT32 ScratchSize, UINT8* PositionBits) {
  if (PositionBits != NULL) *PositionBits = 0;
  if (Source == NULL || Scratch == NULL || ScratchSize < EFI_DECOMPRESS_SCRATCH_SIZE ||
      SourceSize < kHeaderSize) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* src = static_cast<const UINT8*>(Source);
  UINT32 compSize = Get32(src);
  UINT32 origSize = Get32(src + 4);
  if (origSize == 0) return EFI_SUCCESS;
  // CompSize + 8 can wrap in 32 bits; compare against what is left after the header instead.
  if (compSize > SourceSize - kHeaderSize || DestinationSize != origSize || Destination == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  UINTN misalign = reinterpret_cast<UINTN>(Scratch) & 3;
  auto* s = reinterpret_cast<EFI_DECOMPRESS_SCRATCH*>(static_cast<UINT8*>(Scratch) + (misalign ? 4 - misalign : 0));
  constexpr UINT8 kWidths[] = {kTianoPositionBits, kEfiPositionBits};
  for (UINT8 width : kWidths) {
    ZeroMem(Scratch, EFI_DECOMPRESS_SCRATCH_SIZE);
    s->SourceBase = src + kHeaderSize;
    s->DestinationBase = static_cast<UINT8*>(Destination);
    s->PositionBits = width;
    s->RemainingInput = compSize;
    s->OutputSize = origSize;
    Decoder decoder(s, src + kHeaderSize, compSize, static_cast<UINT8*>(Destination), origSize);
    if (decoder.Run()) {
      if (PositionBits != NULL) *PositionBits = width;
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}
