// SPDX-License-Identifier: MIT
// The constant tables behind checkpoints and tags: status code to checkpoint byte, status code to
// attributes (tag id, beep class, error-log code), and tag id to four-character tag. Shared byte for
// byte with the host tools that decode captured checkpoints and tags.
#pragma once

#include "pi/status_code.h"

// Four characters as one word, the first in the most significant byte ("PEI0" is 0x50454930).
constexpr UINT32 Tag4(const char (&s)[5]) {
  // Each character passes through UINT8 first, so one with its high bit set cannot sign-extend
  // over the other bytes. The array type takes only literals of four characters plus the
  // terminator, which is why shorter tags are padded, as in "MEM ".
  return (UINT32(UINT8(s[0])) << 24) | (UINT32(UINT8(s[1])) << 16) | (UINT32(UINT8(s[2])) << 8) | UINT8(s[3]);
}

// Rows end at the entry whose Value is 0, so a status value of 0 cannot be listed and new rows
// must go before that entry. CheckpointOf scans from the top and takes the first match, so a
// repeated value would never reach its second row. The order is otherwise free.
inline constexpr CHECKPOINT_ENTRY ProgressCheckpointTable[] = {
    {0x03021000, 0x10}, {0x00011000, 0x11}, {0x00068001, 0x15}, {0x00068000, 0x19}, {0x00051000, 0x2B},
    {0x00051001, 0x2C}, {0x00051002, 0x2D}, {0x00051003, 0x2E}, {0x00051005, 0x2F}, {0x030F100B, 0x31},
    {0x00010000, 0x32}, {0x00011001, 0x33}, {0x00011007, 0x34}, {0x00011005, 0x35}, {0x00011008, 0x36},
    {0x00068003, 0x37}, {0x00068002, 0x3B}, {0x03021001, 0x4F}, {0x03041000, 0x60}, {0x03031004, 0xF0},
    {0x03031003, 0xF1}, {0x03031000, 0xF2}, {0x03031001, 0xF3}, {0x03031002, 0xF4}, {0x03038000, 0xE0},
    {0x03038001, 0xE1}, {0x03038003, 0xE2}, {0x03038004, 0xE3}, {0, 0},
};
// Counts the rows plus the terminator at compile time. Adding or removing a row means changing the
// first number; the 1 stands for the closing {0, 0}, without which the scan would run past the
// array.
static_assert(sizeof(ProgressCheckpointTable) / sizeof(CHECKPOINT_ENTRY) == 28 + 1);

// The same value can stand in both tables with different bytes: 0x00051000 is 0x2B as progress and
// 0x50 as an error. Several errors also share one byte, such as 0x00051000 and 0x00051001, so a
// captured byte does not always lead back to a single status code.
inline constexpr CHECKPOINT_ENTRY ErrorCheckpointTable[] = {
    {0x00051000, 0x50}, {0x00051001, 0x50}, {0x00051004, 0x51}, {0x00051005, 0x52}, {0x00051006, 0x52},
    {0x00051009, 0x53}, {0x0005100A, 0x53}, {0x00050000, 0x54}, {0x030F8002, 0x55}, {0x00011000, 0x56},
    {0x00011001, 0x56}, {0x00011002, 0x57}, {0x00011004, 0x58}, {0x00011009, 0x58}, {0x0001100A, 0x59},
    {0x0001100D, 0x59}, {0x00011005, 0x5A}, {0x00010000, 0x5A}, {0x030F8001, 0x5B}, {0x03038009, 0xF8},
    {0x03031000, 0xF9}, {0x03031001, 0xFA}, {0x00051007, 0xE8}, {0x03038005, 0xE9}, {0x03038006, 0xEA},
    {0x03038007, 0xEB}, {0, 0},
};
// As for the progress table, the extra 1 is the terminator that stops the scan.
static_assert(sizeof(ErrorCheckpointTable) / sizeof(CHECKPOINT_ENTRY) == 26 + 1);

// Indexed by type - 1: progress codes, then error codes.
inline constexpr const CHECKPOINT_ENTRY* CheckpointTables[] = {ProgressCheckpointTable, ErrorCheckpointTable};

// Ids are not in ascending order, so a lookup has to scan and cannot stop early at a larger id.
// The kNoTagId entry closes the table and must stay last: any row after it would be out of
// TagOfId's reach.
inline constexpr CHECKPOINT_TAG CheckpointTagTable[] = {
    {1, Tag4("RCVR")},   {16, Tag4("PEI0")},  {17, Tag4("PEI1")},  {18, Tag4("PEI2")},  {19, Tag4("PEI3")},
    {20, Tag4("PEI4")},  {36, Tag4("MEM!")},  {37, Tag4("MEMc")},  {38, Tag4("CPU0")},  {39, Tag4("CACH")},
    {40, Tag4("CPU2")},  {41, Tag4("CPU3")},  {44, Tag4("CPU5")},  {45, Tag4("CPU6")},  {46, Tag4("CPU7")},
    {47, Tag4("CPU8")},  {48, Tag4("CASH")},  {49, Tag4("MCU ")},  {50, Tag4("!MCU")},  {51, Tag4("CPU9")},
    {53, Tag4("NBMI")},  {54, Tag4("SBMI")},  {55, Tag4("URCV")},  {60, Tag4("RCV1")},  {61, Tag4("PEI5")},
    {62, Tag4("PEI6")},  {63, Tag4("PEI7")},  {64, Tag4("PEI8")},  {65, Tag4("S3R1")},  {66, Tag4("S3R2")},
    {67, Tag4("VRPS")},  {68, Tag4("OSWK")},  {69, Tag4("S3R3")},  {70, Tag4("OSWE")},  {71, Tag4("S3R4")},
    {72, Tag4("PEI9")},  {73, Tag4("PEIa")},  {74, Tag4("DXEI")},  {75, Tag4("PEIb")},  {56, Tag4("!PPI")},
    {57, Tag4("!RCV")},  {58, Tag4("!RPI")},  {59, Tag4("!S3!")},  {76, Tag4("PEIc")},  {77, Tag4("PEId")},
    {78, Tag4("PEIe")},  {79, Tag4("MEMd")},  {80, Tag4("MEMe")},  {187, Tag4("EIOP")}, {190, Tag4("EDRP")},
    {3, Tag4("MEM ")},   {8, Tag4("MEMP")},   {9, Tag4("PLNR")},   {10, Tag4("SPD ")},  {21, Tag4("MEM0")},
    {22, Tag4("MEM1")},  {23, Tag4("MEM2")},  {24, Tag4("MEM3")},  {25, Tag4("MTST")},  {26, Tag4("MTSF")},
    {27, Tag4("MEM5")},  {28, Tag4("MEM6")},  {29, Tag4("MEM7")},  {30, Tag4("MEM8")},  {31, Tag4("MEM9")},
    {32, Tag4("S3RF")},  {42, Tag4("CPU4")},  {43, Tag4("SMMi")},  {52, Tag4("CPUa")},  {82, Tag4("CPUb")},
    {83, Tag4("CPUc")},  {84, Tag4("CPUd")},  {85, Tag4("CPUe")},  {86, Tag4("CPUf")},  {87, Tag4("!DTE")},
    {167, Tag4("SREN")}, {172, Tag4("SIOI")}, {kNoTagId, 0},
};
// 77 tags and the kNoTagId terminator.
static_assert(sizeof(CheckpointTagTable) / sizeof(CHECKPOINT_TAG) == 77 + 1);

namespace keel_detail {
// The defaults mean no error-log code (0) and no beep class, so most rows give only type, value
// and tag. The log code comes before the beep class, so a row that beeps has to spell out its log
// code too, as row 46 does with 0x03808111 and class 2.
constexpr STATUS_CODE_ATTRIBUTE Attr(UINT32 type, UINT32 value, UINT16 tag, UINT32 log = 0,
                                     UINT32 beep = kNoBeepClass) {
  // The initializer is positional and its order differs from the parameters': beep comes before
  // tag and log here. A change to the structure's field order has to be matched in this line.
  return STATUS_CODE_ATTRIBUTE{type, value, beep, 0, tag, log, 0};
}
}  // namespace keel_detail

// Per status code: tag id, beep class and error-log code. Searched linearly; one code may match
// several rows, and the first row with a known tag gives the tag.
inline constexpr STATUS_CODE_ATTRIBUTE StatusCodeAttributeTable[] = {
    keel_detail::Attr(1, 0x03021000, 16),                          // 0
    keel_detail::Attr(1, 0x0302100B, 17),                          // 1
    keel_detail::Attr(1, 0x03020002, 72),                          // 2
    keel_detail::Attr(1, 0x03031001, 61),                          // 3
    keel_detail::Attr(1, 0x03031002, 63),                          // 4
    keel_detail::Attr(1, 0x03031000, 60),                          // 5
    keel_detail::Attr(1, 0x03031001, 75),                          // 6
    keel_detail::Attr(1, 0x03031004, 1),                           // 7
    keel_detail::Attr(2, 0x03031000, 62),                          // 8
    keel_detail::Attr(2, 0x03031001, 64),                          // 9
    keel_detail::Attr(1, 0x00010000, 38),                          // 10
    keel_detail::Attr(2, 0x00011000, 44),                          // 11
    keel_detail::Attr(2, 0x00011001, 45),                          // 12
    keel_detail::Attr(2, 0x00011002, 46),                          // 13
    keel_detail::Attr(2, 0x00011004, 47),                          // 14
    keel_detail::Attr(2, 0x00011009, 48),                          // 15
    keel_detail::Attr(2, 0x0001100A, 49),                          // 16
    keel_detail::Attr(2, 0x0001100D, 50, 0x0380814A),              // 17
    keel_detail::Attr(2, 0x00011005, 51),                          // 18
    keel_detail::Attr(1, 0x03031003, 55),                          // 19
    keel_detail::Attr(1, 0x03020003, 73),                          // 20
    keel_detail::Attr(2, 0x00051002, 79),                          // 21
    keel_detail::Attr(2, 0x00051003, 80),                          // 22
    keel_detail::Attr(1, 0x00011000, 18),                          // 23
    keel_detail::Attr(1, 0x00011001, 39),                          // 24
    keel_detail::Attr(1, 0x00011005, 40),                          // 25
    keel_detail::Attr(1, 0x00011007, 41),                          // 26
    keel_detail::Attr(2, 0x03021000, 76),                          // 27
    keel_detail::Attr(1, 0x91009800, 187),                         // 28
    keel_detail::Attr(1, 0x91009801, 190),                         // 29
    keel_detail::Attr(2, 0x92009802, kNoTagId, 0x0380819D),        // 30
    keel_detail::Attr(2, 0x92009803, kNoTagId, 0x0380819E),        // 31
    keel_detail::Attr(2, 0x96009800, kNoTagId, 0x0380819F),        // 32
    keel_detail::Attr(2, 0x96009801, kNoTagId, 0x0380819F),        // 33
    keel_detail::Attr(2, 0x96009802, kNoTagId, 0x0380819F),        // 34
    keel_detail::Attr(1, 0x00051000, 10),                          // 35
    keel_detail::Attr(1, 0x00051001, 8),                           // 36
    keel_detail::Attr(1, 0x00051002, 21),                          // 37
    keel_detail::Attr(1, 0x00051003, 22),                          // 38
    keel_detail::Attr(1, 0x00051004, 23),                          // 39
    keel_detail::Attr(1, 0x00051005, 24),                          // 40
    keel_detail::Attr(1, 0x00051006, 25),                          // 41
    keel_detail::Attr(2, 0x00051000, 27, 0x03808111),              // 42
    keel_detail::Attr(2, 0x00051001, 28, 0x03808111),              // 43
    keel_detail::Attr(2, 0x00051004, 29),                          // 44
    keel_detail::Attr(2, 0x00051005, 30, 0x03808192),              // 45
    keel_detail::Attr(2, 0x00051006, 31, 0x03808111, 2),           // 46
    keel_detail::Attr(2, 0x00059800, 31, 0x03808113),              // 47
    keel_detail::Attr(2, 0x00051007, 32),                          // 48
    keel_detail::Attr(2, 0x0005100A, 26, 0x03808114),              // 49
    keel_detail::Attr(2, 0x00051009, 42, 0x03808148, 1),           // 50
    keel_detail::Attr(2, 0x00050000, 35, 0x03808111),              // 51: id 35 is not in the tag table
    keel_detail::Attr(1, 0x00011008, 43),                          // 52
    keel_detail::Attr(2, 0x00010000, 52, 0x03808116),              // 53
    keel_detail::Attr(1, 0x00060000, 9),                           // 54
    keel_detail::Attr(1, 0x02060000, 172),                         // 55
    keel_detail::Attr(1, 0x01050004, 167),                         // 56
    keel_detail::Attr(2, 0x00011006, 82),                          // 57
    keel_detail::Attr(2, 0x00011007, 83),                          // 58
    keel_detail::Attr(2, 0x00011008, 84),                          // 59
    keel_detail::Attr(2, 0x0001100B, 85),                          // 60
    keel_detail::Attr(2, 0x0001100C, 86),                          // 61
    keel_detail::Attr(2, 0x0300000A, 87),                          // 62
};
// Besides sizing the table, this bounds the walks in FindBeepClass, LookupCheckpointTag and
// FindLogCode, which call the lookup again while rows are being skipped. One code can match more
// than once: type 1 with 0x03031001 matches rows 3 and 6, and a walk from state 0 meets tag id 61
// before 75.
constexpr UINT32 kStatusCodeAttributeCount = sizeof(StatusCodeAttributeTable) / sizeof(STATUS_CODE_ATTRIBUTE);
// Rows 0 to 62. The numbers in the row comments are the indexes the lookup returns, so inserting a
// row in the middle shifts those after it and calls for renumbering them.
static_assert(kStatusCodeAttributeCount == 63);

// The checkpoint byte of a code, 0 when no table lists it (the firmware's router and the host decoder
// agree through this one function).
constexpr UINT8 CheckpointOf(UINT32 codeType, UINT32 value) {
  // Only the type field takes part, so other bits set in codeType, such as the severity, do not
  // change the checkpoint.
  UINT32 t = codeType & EFI_STATUS_CODE_TYPE_MASK;
  // This must come before the table is picked: a type of 0 would make t - 1 wrap around, and a
  // debug code would index past the two tables.
  if (t != EFI_PROGRESS_CODE && t != EFI_ERROR_CODE) return 0;
  // The terminator is tested before the value is compared, so value 0 falls through to the return
  // below. An error code with value 0x0001100D uses CheckpointTables[1] and yields 0x59.
  for (const CHECKPOINT_ENTRY* e = CheckpointTables[t - 1]; e->Value != 0; ++e)
    if (e->Value == value) return UINT8(e->Checkpoint);
  // 0 doubles as "not listed", and CheckpointRouter then calls none of its routines. A row with
  // checkpoint byte 0 would therefore look the same as no row at all.
  return 0;
}

// The tag of an id, 0 when the tag table has none.
constexpr UINT32 TagOfId(UINT32 id) {
  // The loop stops at kNoTagId before comparing, so asking for kNoTagId itself gives 0. Id 16
  // gives "PEI0", while id 35 runs to the end and gives 0.
  for (const CHECKPOINT_TAG* e = CheckpointTagTable; e->Id != kNoTagId; ++e)
    if (e->Id == id) return e->Tag;
  // A tag of four printable characters is never 0, so callers can tell a miss from a tag.
  // LookupCheckpointTag goes on to the next matching row on 0; for an error with value 0x00050000,
  // row 51 is the only match, so no tag is found, though FindLogCode still gets that row's log
  // code.
  return 0;
}
