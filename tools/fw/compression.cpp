// SPDX-License-Identifier: MIT
// The table of compression methods. Encoding uses the image tools' compressors (tools/compress);
// decoding, for the inspector, uses the foundation's own decoders, so what the inspector shows is what
// the firmware will get.
#include "tools/fw/compression.h"

#include "image/decompress/decompress.h"
#include "tools/compress/compress.h"

namespace fwtool {
namespace {

Result<Bytes> Identity(const Bytes& data) { return data; }
Result<Bytes> IdentityDecode(const Bytes& data, uint32_t) { return data; }

template <uint8_t kType>
Result<Bytes> Encode(const Bytes& plain) {
  auto packed = fwcompress::CompressForSection(kType, plain);
  if (!packed) return Fail("the compressor failed");
  return Bytes(packed->begin(), packed->end());
}

// Type 1 in either of its forms: the UEFI one (4-bit position-set count) that standard decoders read,
// or the Tiano one (5-bit).
template <fwcompress::EfiFormat kFormat>
Result<Bytes> EncodeEfi(const Bytes& plain) {
  auto packed = fwcompress::EfiCompress(plain, kFormat);
  if (packed.empty()) return Fail("the compressor failed");
  return Bytes(packed.begin(), packed.end());
}

// Output and scratch sizes come from the stream's header, as in the firmware; both are bounded so a
// hostile header cannot ask for more than the largest section could ever expand to here.
constexpr uint32_t kMaxDecoded = 256u << 20;

template <uint8_t kType>
Result<Bytes> Decode(const Bytes& packed, uint32_t sizeHint) {
  DECOMPRESS_GET_INFO getInfo;
  DECOMPRESS_DECOMPRESS decompress;
  if (!SelectDecoder(kType, &getInfo, &decompress)) return Fail("no decoder");
  UINT32 destinationSize = 0, scratchSize = 0;
  EFI_STATUS s = getInfo(packed.data(), UINT32(packed.size()), &destinationSize, &scratchSize);
  if (EfiError(s)) return Fail("the stream's header is not valid");
  if (kType == LZMA_COMPRESSION && LzmaSizeUnknown(packed.data(), UINT32(packed.size()))) {
    // The header gives no size (as xz writes it): the section's length is the output's.
    if (sizeHint == 0) return Fail("the stream's header gives no size and the section states none");
    destinationSize = sizeHint;
    scratchSize = LzmaScratchSize(Get32(packed.data() + 1), sizeHint);
  }
  if (destinationSize > kMaxDecoded || scratchSize > kMaxDecoded)
    return Fail("the stream's header asks for " + std::to_string(destinationSize) + " bytes of output and " +
                std::to_string(scratchSize) + " of scratch, more than is allowed");
  Bytes out(destinationSize ? destinationSize : 1), scratch(scratchSize ? scratchSize : 1);
  s = decompress(packed.data(), UINT32(packed.size()), out.data(), destinationSize, scratch.data(), scratchSize);
  if (EfiError(s)) return Fail("the stream does not decode");
  out.resize(destinationSize);
  return out;
}

}  // namespace

Result<EfiDecoded> DecodeEfiWithForm(const Bytes& packed) {
  UINT32 destinationSize = 0, scratchSize = 0;
  if (EfiError(EfiGetInfo(packed.data(), UINT32(packed.size()), &destinationSize, &scratchSize)))
    return Fail("the stream's header is not valid");
  if (destinationSize > kMaxDecoded)
    return Fail("the stream's header asks for " + std::to_string(destinationSize) + " bytes of output, more than is allowed");
  Bytes out(destinationSize ? destinationSize : 1), scratch(scratchSize ? scratchSize : 1);
  UINT8 bits = 0;
  if (EfiError(EfiDecompressForm(packed.data(), UINT32(packed.size()), out.data(), destinationSize, scratch.data(),
                                 scratchSize, &bits)))
    return Fail("the stream does not decode");
  out.resize(destinationSize);
  return EfiDecoded{std::move(out), bits == 4 ? "uefi" : bits == 5 ? "tiano" : "empty"};
}

const std::vector<CompressionMethod>& CompressionMethods() {
  static const std::vector<CompressionMethod> table = {
      {"none", EFI_NOT_COMPRESSED, Identity, IdentityDecode},
      {"efi", EFI_STANDARD_COMPRESSION, EncodeEfi<fwcompress::EfiFormat::Efi>, Decode<EFI_STANDARD_COMPRESSION>},
      {"tiano", EFI_STANDARD_COMPRESSION, EncodeEfi<fwcompress::EfiFormat::Tiano>, Decode<EFI_STANDARD_COMPRESSION>},
      {"lzma", 0x02, Encode<0x02>, Decode<0x02>},
  };
  return table;
}

const CompressionMethod* FindCompressionMethod(std::string_view name) {
  for (const auto& m : CompressionMethods())
    if (name == m.name) return &m;
  return nullptr;
}

const CompressionMethod* FindCompressionMethod(uint8_t type) {
  for (const auto& m : CompressionMethods())
    if (m.type == type) return &m;
  return nullptr;
}

}  // namespace fwtool
