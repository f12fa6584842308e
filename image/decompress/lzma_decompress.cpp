// SPDX-License-Identifier: MIT
// LZMA decoder pair: the legacy 13-byte .lzma header read here, the range decoder and model in liblzma,
// with every byte of the library's memory served from the caller's scratch area by a bump allocator.
#include "core/base/bytes.h"
#include "core/primitives.h"
#include "image/decompress/decompress.h"
#include "image/decompress/lzma_api.h"

namespace {

// liblzma's raw LZMA1 decoder takes three fixed blocks (about 32.6 KB: coder records and the model for
// lc + lp up to 4) plus its dictionary, each rounded up here to the allocator's 16-byte alignment.
constexpr UINT32 kLzmaFixedScratch = 33 * 1024;
constexpr UINT32 kMinDictionary = 4096;
constexpr UINT32 kAlign = 16;
constexpr UINT32 kMaxLcPlusLp = 4;  // the library's limit
constexpr UINT32 kMaxProperties = 225;

// The dictionary the decoder is given: the header's, never more than the output (distances cannot
// reach further back than that), never below 4 KiB, in whole 16-byte units.
UINT32 DictionaryFor(UINT32 dictSize, UINT32 outputSize) {
  UINT32 d = dictSize < outputSize ? dictSize : outputSize;
  if (d < kMinDictionary) d = kMinDictionary;
  if (d > 0xFFFFFFFFu - (kAlign - 1)) return 0xFFFFFFF0u;
  return (d + kAlign - 1) & ~(kAlign - 1);
}

// Requests are served in order from the arena and never given back.
struct BUMP_ARENA {
  UINT8* Base;
  UINT32 Used;
  UINT32 Limit;
};

extern "C" void* BumpAlloc(void* opaque, size_t count, size_t size) {
  auto* arena = static_cast<BUMP_ARENA*>(opaque);
  if (size != 0 && count > 0xFFFFFFFFu / size) return NULL;
  UINT32 bytes = UINT32(count * size);
  UINTN at = reinterpret_cast<UINTN>(arena->Base) + arena->Used;
  UINT32 pad = UINT32(-at) & (kAlign - 1);
  UINT32 left = arena->Limit - arena->Used;
  if (pad > left || bytes > left - pad) return NULL;
  void* p = arena->Base + arena->Used + pad;
  arena->Used += pad + bytes;
  return p;
}

extern "C" void BumpFree(void*, void*) {}

enum class Outcome { Finished, Failed };

// One decoding pass over the whole input in finish mode. `size` is the number of bytes to produce, or
// LZMA_VLI_UNKNOWN when the stream must end with an end marker inside the output buffer. `produced`
// receives the number of bytes written.
Outcome DecodePass(const UINT8* props, const UINT8* data, UINT32 dataSize, UINT8* dst, UINT32 dstSize,
                   UINT32 dictionary, UINT64 size, BUMP_ARENA* arena, UINT32* produced) {
  *produced = 0;
  UINT32 d = props[0];
  lzma_options_lzma options;
  SetMem(&options, sizeof(options), 0);
  options.lc = d % 9;
  d /= 9;
  options.lp = d % 5;
  options.pb = d / 5;
  options.dict_size = dictionary;
  options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  options.ext_size_low = UINT32(size);
  options.ext_size_high = UINT32(size >> 32);
  lzma_filter filters[2];
  filters[0].id = LZMA_FILTER_LZMA1EXT;
  filters[0].options = &options;
  filters[1].id = LZMA_VLI_UNKNOWN;
  filters[1].options = NULL;

  arena->Used = 0;
  lzma_allocator allocator;
  allocator.alloc = BumpAlloc;
  allocator.free = BumpFree;
  allocator.opaque = arena;
  lzma_stream strm;
  SetMem(&strm, sizeof(strm), 0);
  strm.allocator = &allocator;
  if (lzma_raw_decoder(&strm, filters) != LZMA_OK) {
    lzma_end(&strm);
    return Outcome::Failed;
  }
  strm.next_in = data;
  strm.avail_in = dataSize;
  strm.next_out = dst;
  strm.avail_out = dstSize;
  Outcome outcome = Outcome::Failed;
  // A call on truncated input can return LZMA_OK without finishing; stop once a call makes no progress.
  for (;;) {
    size_t inBefore = strm.avail_in, outBefore = strm.avail_out;
    lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    if (ret == LZMA_STREAM_END) {
      outcome = Outcome::Finished;
      break;
    }
    if (ret != LZMA_OK || (strm.avail_in == inBefore && strm.avail_out == outBefore)) break;
  }
  *produced = dstSize - UINT32(strm.avail_out);
  lzma_end(&strm);
  return outcome;
}

}  // namespace

BOOLEAN LzmaSizeUnknown(CONST VOID* Source, UINT32 SourceSize) {
  if (Source == NULL || SourceSize <= LZMA_HEADER_SIZE) return FALSE;
  const UINT8* src = static_cast<const UINT8*>(Source);
  return Get32(src + 5) == 0xFFFFFFFFu && Get32(src + 9) == 0xFFFFFFFFu;
}

UINT32 LzmaScratchSize(UINT32 dictSize, UINT32 outputSize) {
  UINT32 d = DictionaryFor(dictSize, outputSize);
  return d > 0xFFFFFFFFu - kLzmaFixedScratch ? 0xFFFFFFFFu : kLzmaFixedScratch + d;
}

EFI_STATUS LzmaGetInfo(CONST VOID* Source, UINT32 SourceSize, UINT32* DestinationSize, UINT32* ScratchSize) {
  if (Source == NULL || DestinationSize == NULL || ScratchSize == NULL || SourceSize <= LZMA_HEADER_SIZE) {
    return EFI_INVALID_PARAMETER;
  }
  const UINT8* src = static_cast<const UINT8*>(Source);
  // All ones ("size unknown") reports 0xFFFFFFFF; any other size must fit the 32-bit output.
  if (!LzmaSizeUnknown(src, SourceSize) && Get32(src + 9) != 0) return EFI_INVALID_PARAMETER;
  UINT32 size = Get32(src + 5);
  *DestinationSize = size;
  *ScratchSize = LzmaScratchSize(Get32(src + 1), size);
  return EFI_SUCCESS;
}

EFI_STATUS LzmaDecompress(CONST VOID* Source, UINT32 SourceSize, VOID* Destination, UINT32 DestinationSize,
                          VOID* Scratch, UINT32 ScratchSize) {
  if (Source == NULL || SourceSize <= LZMA_HEADER_SIZE) return EFI_INVALID_PARAMETER;
  const UINT8* src = static_cast<const UINT8*>(Source);
  const BOOLEAN unknown = LzmaSizeUnknown(src, SourceSize);
  if (!unknown && Get32(src + 9) != 0) return EFI_INVALID_PARAMETER;  // 4 GiB or more
  // Without a size in the header the output is DestinationSize bytes, ended by an end marker.
  UINT32 headerSize = unknown ? DestinationSize : Get32(src + 5);
  UINT32 dictSize = Get32(src + 1);
  if (headerSize > DestinationSize || ScratchSize < LzmaScratchSize(dictSize, headerSize)) {
    return EFI_INVALID_PARAMETER;
  }
  if (Scratch == NULL || (Destination == NULL && DestinationSize != 0)) return EFI_INVALID_PARAMETER;
  UINT32 d = src[0];
  if (d >= kMaxProperties || d % 9 + (d / 9) % 5 > kMaxLcPlusLp) return EFI_INVALID_PARAMETER;

  // With a larger output than the header says, a larger dictionary is used as far as the scratch allows.
  UINT32 dictionary = DictionaryFor(dictSize, DestinationSize);
  UINT32 room = (ScratchSize - kLzmaFixedScratch) & ~(kAlign - 1);
  if (dictionary > room) dictionary = room;

  BUMP_ARENA arena = {static_cast<UINT8*>(Scratch), 0, ScratchSize};
  const UINT8* data = src + LZMA_HEADER_SIZE;
  UINT32 dataSize = SourceSize - LZMA_HEADER_SIZE;
  UINT8* dst = static_cast<UINT8*>(Destination);
  UINT32 produced = 0;
  // Exactly DestinationSize bytes, with or without an end marker after them (the marker is required
  // when the header gives no size)...
  if (unknown) {
    return DecodePass(src, data, dataSize, dst, DestinationSize, dictionary, LZMA_VLI_UNKNOWN, &arena, &produced) ==
                   Outcome::Finished &&
                   produced == DestinationSize
               ? EFI_SUCCESS
               : EFI_INVALID_PARAMETER;
  }
  if (DecodePass(src, data, dataSize, dst, DestinationSize, dictionary, DestinationSize, &arena, &produced) ==
      Outcome::Finished) {
    return EFI_SUCCESS;
  }
  // ...or fewer, ended by an end marker (liblzma refuses a marker before a known size is reached). The
  // marker may not come before the header's size: callers take that size as the output's length, and
  // bytes the stream never wrote would be read as output.
  if (DecodePass(src, data, dataSize, dst, DestinationSize, dictionary, LZMA_VLI_UNKNOWN, &arena, &produced) ==
          Outcome::Finished &&
      produced >= headerSize) {
    return EFI_SUCCESS;
  }
  return EFI_INVALID_PARAMETER;
}
