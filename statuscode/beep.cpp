// SPDX-License-Identifier: MIT
// Beep codes on the PC speaker.
#include "statuscode/beep.h"

#include "core/primitives.h"
#include "statuscode/checkpoint.h"
#include "statuscode/checkpoint_tables.h"
#include "statuscode/status_code.h"

namespace {

constexpr UINT16 kPitCounter1 = 0x41;
constexpr UINT16 kPitCounter2 = 0x42;
constexpr UINT16 kPitControl = 0x43;
constexpr UINT16 kSystemControlB = 0x61;
constexpr UINT8 kSpeakerGateAndData = 0x03;  // timer 2 gate, speaker data

constexpr UINT8 kCounter1LowByteMode2 = 0x54;
constexpr UINT8 kCounter1Reload = 0x12;
constexpr UINT8 kCounter2WordMode3 = 0xB6;  // low then high byte, square wave

}  // namespace

// The table value fits 16 bits even doubled (4561 << 1 is 9122), so octave 0 loses nothing in the
// cast.
UINT16 SpeakerDivisor(UINT8 Note, UINT8 Octave) {
  UINT32 divisor = kNoteDivisors[Note & 7];
  if (Octave == 0) return UINT16(divisor << 1);
  UINT32 shift = Octave - 1u;
  // The test also keeps the shift defined: Octave 255 gives a shift of 254, far beyond the width
  // of a UINT32.
  return UINT16(shift >= 16 ? 0 : divisor >> shift);  // octaves this high give no audible divisor
}

// The tone keeps sounding after the return; BeepCount ends it by clearing the same two bits of
// port 0x61.
VOID SpeakerToneOn(UINT8 Note, UINT8 Octave) {
  UINT16 divisor = SpeakerDivisor(Note, Octave);
  IoWrite8(kPitControl, kCounter1LowByteMode2);
  IoWrite8(kPitCounter1, kCounter1Reload);
  IoWrite8(kPitControl, kCounter2WordMode3);
  // The control word just written makes counter 2 expect the low byte first, so these two writes
  // must stay in this order.
  IoWrite8(kPitCounter2, UINT8(divisor));
  IoWrite8(kPitCounter2, UINT8(divisor >> 8));
  IoWrite8(kSystemControlB, UINT8(IoRead8(kSystemControlB) | kSpeakerGateAndData));
}

// Blocks for one second per beep, 500000 us on and 500000 us off; a Count of 0 does nothing.
VOID BeepCount(CONST EFI_PEI_SERVICES** PeiServices, UINT8 Count) {
  for (UINT8 i = 0; i < Count; ++i) {
    SpeakerToneOn(kBeepNote, kBeepOctave);
    StallMicroseconds(PeiServices, kBeepOnUs);
    IoWrite8(kSystemControlB, UINT8(IoRead8(kSystemControlB) & ~kSpeakerGateAndData));
    StallMicroseconds(PeiServices, kBeepOffUs);
  }
}

VOID BeepPattern(CONST EFI_PEI_SERVICES** PeiServices, UINT8 Pattern) {
  // Each group sounds at least one beep, so without this test a pattern of 0 would give three
  // beeps instead of silence.
  if (Pattern == 0) return;
  // Pattern 0x09 is 00 10 01 in bits, giving groups of 1, 3 and 2 beeps.
  BeepCount(PeiServices, BeepGroupCount(Pattern, 0));
  StallMicroseconds(PeiServices, kBeepGroupPauseUs);
  BeepCount(PeiServices, BeepGroupCount(Pattern, 1));
  StallMicroseconds(PeiServices, kBeepGroupPauseUs);
  BeepCount(PeiServices, BeepGroupCount(Pattern, 2));
}

// Resumes from *State, so a further call goes on to later rows. *Class is written only on TRUE.
BOOLEAN FindBeepClass(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                      EFI_STATUS_CODE_VALUE Value, UINT32* State, UINT32* Class) {
  UINT32 index;
  // Each match moves State on, so the table's size bounds the walk.
  for (UINT32 n = 0; n < kStatusCodeAttributeCount && FindStatusCodeAttribute(PeiServices, CodeType, Value, State,
                                                                               &index);
       ++n) {
    UINT32 beep = StatusCodeAttributeTable[index].BeepClass;
    if (beep == kNoBeepClass) continue;
    *Class = beep;
    return TRUE;
  }
  return FALSE;
}

EFI_STATUS BeepOnError(CONST EFI_PEI_SERVICES** PeiServices, EFI_STATUS_CODE_TYPE CodeType,
                       EFI_STATUS_CODE_VALUE Value, UINT32 Instance, CONST EFI_GUID* CallerId,
                       CONST EFI_STATUS_CODE_DATA* Data) {
  if ((CodeType & EFI_STATUS_CODE_TYPE_MASK) != EFI_ERROR_CODE) return EFI_SUCCESS;
  if (StatusOutputSuppressed(PeiServices)) return EFI_SUCCESS;
  UINT32 state = 0, beepClass;
  if (!FindBeepClass(PeiServices, CodeType, Value, &state, &beepClass)) return EFI_SUCCESS;
  // A class with no row here stays silent. Value 0x00051009 has class 1 and so pattern 0x09.
  for (UINT32 i = 0; i < kBeepClassCount; ++i) {
    if (BeepClassTable[i].Class == beepClass) {
      BeepPattern(PeiServices, UINT8(BeepClassTable[i].Pattern));
      break;
    }
  }
  return EFI_SUCCESS;
}
