// SPDX-License-Identifier: MIT
// The "DVAR" flash area of numbered variables: its 9-byte header and its compact records. Shared by
// the firmware's reader and the host tools that build and inspect areas.
#pragma once

#include "pi/base.h"

// Area header: signature, used length (end of the records, from the area start) stored complemented
// so that erased flash reads as 0, and a state byte stored raw.
struct DVAR_AREA_HEADER {
  UINT8 Signature[4];  // "DVAR"
  UINT8 UsedLengthComplement[4];  // little-endian
  UINT8 State;
};
constexpr UINT32 kDvarSignature = 0x52415644;  // "DVAR" read little-endian
constexpr UINT32 kDvarHeaderLength = 9;
constexpr UINT8 DVAR_STATE_NORMAL = 0x7C;  // '|'
constexpr UINT8 DVAR_STATE_RETIRED = 0x78;  // 'x': one more bit programmed; a main copy so marked is not used

// Record header bytes, each stored complemented. Types are reached in turn by programming more bits.
constexpr UINT8 DVAR_TYPE_CURRENT = 0x05;
constexpr UINT8 DVAR_TYPE_SUPERSEDED = 0x15;  // still the value while no current record exists
constexpr UINT8 DVAR_TYPE_DEAD = 0x55;

constexpr UINT8 DVAR_FLAG_ASCII_NAME = 0x01;  // name in 8-bit characters
constexpr UINT8 DVAR_FLAG_KEYED = 0x02;       // keyed by number instead of by name
constexpr UINT8 DVAR_FLAG_GUID = 0x04;        // the vendor GUID follows the GUID number
constexpr UINT8 DVAR_FLAG_LATER_PHASE = 0x10;  // no meaning in PEI
constexpr UINT8 DVAR_FLAGS_RESERVED = 0xE8;   // must be 0

// Size codes: two bits per field, attributes in bits 7-6, GUID number 5-4, name length or key 3-2,
// data size 1-0. Code 0: 1 byte, 1: 2 bytes, 2: 4 bytes, 3: absent (a record so coded is invalid).
constexpr UINT8 DVAR_SIZE_CODE_ABSENT = 3;
constexpr UINT32 DVAR_FIELD_ATTRIBUTES = 0;
constexpr UINT32 DVAR_FIELD_GUID_NUMBER = 1;
constexpr UINT32 DVAR_FIELD_NAME_OR_KEY = 2;
constexpr UINT32 DVAR_FIELD_DATA_SIZE = 3;
constexpr UINT8 DvarSizeCode(UINT8 codes, UINT32 field) { return UINT8((codes >> (6 - 2 * field)) & 3); }
constexpr UINT32 DvarCodeBytes(UINT8 code) { return code == 0 ? 1 : code == 1 ? 2 : code == 2 ? 4 : 0; }

// Record layout in order: type, flags, size codes (3 bytes); attributes; GUID number; the 16-byte
// vendor GUID (flag 0x04 only); key or name length; name (unless keyed); data size; data.
constexpr UINT32 kDvarRecordFixedBytes = 3;

static_assert(sizeof(DVAR_AREA_HEADER) == 9);
static_assert(KEEL_OFFSET_OF(DVAR_AREA_HEADER, State) == 8);
