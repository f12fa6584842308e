// SPDX-License-Identifier: MIT
// Checkpoints and tags: the router in front of port 0x80 and the tag writer for port 0xE0.
#include "statuscode/checkpoint.h"

#include "core/primitives.h"
#include "pi/cpu_io.h"
#include "statuscode/attribute_cache.h"
#include "statuscode/checkpoint_tables.h"
#include "statuscode/status_code.h"

EFI_STATUS CheckpointRouter(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                            EFI_STATUS_CODE_VALUE Value) {
  UINT8 checkpoint = CheckpointOf(CodeType, Value);
  if (checkpoint == 0) return EFI_SUCCESS;
  for (const CHECKPOINT_ROUTINE* r = CheckpointList; *r != nullptr; ++r)
    (*r)(PeiServices, (CodeType & 0xFFFFFF00u) | checkpoint);
  return EFI_SUCCESS;
}

UINT8 WritePort80Checkpoint(CONST EFI_PEI_SERVICES** PeiServices, UINT32 Checkpoint) {
  UINT8 code = UINT8(Checkpoint);
  PostCode(code);
  return code;
}

BOOLEAN LookupCheckpointTag(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                            EFI_STATUS_CODE_VALUE Value, UINT32* Tag) {
  UINT32 state = 0, index;
  ATTRIBUTE_CACHE* cache = AttributeCacheOf(PeiServices);  // one walk of the HOB list for all matches
  // Each match moves State forward, so the table's size bounds the walk; the count keeps that true
  // even if the cache were rebuilt between two calls.
  for (UINT32 n = 0; n < kStatusCodeAttributeCount && FindAttributeInCache(cache, CodeType, Value, &state, &index);
       ++n) {
    UINT16 id = StatusCodeAttributeTable[index].TagId;
    if (id == kNoTagId) continue;
    UINT32 tag = TagOfId(id);
    if (tag == 0) continue;  // an id the tag table does not know
    *Tag = tag;
    return TRUE;
  }
  return FALSE;
}

// A PPI installed without an interface suppresses nothing.
BOOLEAN StatusOutputSuppressed(CONST EFI_PEI_SERVICES** PeiServices) {
  EFI_PEI_PPI_DESCRIPTOR* descriptor = nullptr;
  VOID* ppi = nullptr;
  EFI_STATUS s = (*PeiServices)->LocatePpi(PeiServices, &gStatusOutputSuppressPpiGuid, 0, &descriptor, &ppi);
  return !EfiError(s) && ppi != nullptr && *static_cast<const UINT8*>(ppi) != 0;
}

EFI_STATUS ReportCheckpointTag(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                               EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                               CONST EFI_STATUS_CODE_DATA* Data) {
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) == EFI_DEBUG_CODE) return EFI_SUCCESS;
  UINT32 tag;
  if (!LookupCheckpointTag(PeiServices, CodeType, Value, &tag)) return EFI_SUCCESS;
  if (StatusOutputSuppressed(PeiServices)) return EFI_SUCCESS;
  // The tag goes out through the CPU I/O interface of the services table; before that slot is filled
  // there is no way to write it.
  EFI_PEI_CPU_IO_PPI* cpuIo = (*PeiServices)->CpuIo;
  if (cpuIo == nullptr) return EFI_NOT_AVAILABLE_YET;
  cpuIo->IoWrite32(PeiServices, cpuIo, kTagPort, tag);
  return EFI_SUCCESS;
}
