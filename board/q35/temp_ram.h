/* SPDX-License-Identifier: MIT */
/* Temporary RAM of the q35 board: where SEC puts the PEI HOB area, the stack and the IDT before
   permanent memory is installed. Included by SEC's assembly and by C++ (SEC and the board PEIMs).

   QEMU has no cache-as-RAM, so a fixed range of ordinary RAM stands in for it. It lies at 8 MiB: above
   the legacy areas below 1 MiB, below the 16 MiB line that every q35 configuration has as RAM, and far
   from the top of low memory where the memory-initialisation PEIM places permanent memory.

     0x00800000 +0x0000  PEI temporary RAM (HOB list), 32 KiB        TEMP_RAM_HOB_*
     0x00800000 +0x8000  stack, 31.5 KiB, grows down from +0xFE00     TEMP_RAM_STACK_*
     0x00800000 +0xFE00  SEC's hand-off record (36 bytes)             TEMP_RAM_HANDOFF
     0x00800000 +0xFEFC  services-pointer cell (4 bytes below the IDT)
     0x00800000 +0xFF00  IDT, 32 gates of 8 bytes (limit 0xFF)        TEMP_RAM_IDT

   SEC paints the HOB area and the stack with TEMP_RAM_PAINT before anything runs on them, so that the
   high-water mark can be read back after the move to permanent memory. */
#ifndef KEEL_BOARD_Q35_TEMP_RAM_H
#define KEEL_BOARD_Q35_TEMP_RAM_H

#define TEMP_RAM_BASE 0x00800000
#define TEMP_RAM_SIZE 0x00010000
#define TEMP_RAM_HOB_BASE TEMP_RAM_BASE
#define TEMP_RAM_HOB_SIZE 0x00008000
#define TEMP_RAM_STACK_BASE (TEMP_RAM_BASE + 0x8000)
#define TEMP_RAM_STACK_SIZE 0x00007E00
#define TEMP_RAM_STACK_TOP (TEMP_RAM_STACK_BASE + TEMP_RAM_STACK_SIZE)
#define TEMP_RAM_HANDOFF (TEMP_RAM_BASE + 0xFE00)
#define TEMP_RAM_SERVICES_CELL (TEMP_RAM_BASE + 0xFEFC)
#define TEMP_RAM_IDT (TEMP_RAM_BASE + 0xFF00)
#define TEMP_RAM_IDT_GATES 32
#define TEMP_RAM_PAINT 0x5AA5C33C

#ifndef __ASSEMBLER__
static_assert(TEMP_RAM_HOB_BASE + TEMP_RAM_HOB_SIZE == TEMP_RAM_STACK_BASE, "HOB area and stack are adjacent");
static_assert(TEMP_RAM_STACK_TOP <= TEMP_RAM_HANDOFF, "stack ends below SEC's records");
static_assert(TEMP_RAM_SERVICES_CELL + 4 == TEMP_RAM_IDT, "services cell is the 4 bytes below the IDT");
static_assert(TEMP_RAM_IDT + TEMP_RAM_IDT_GATES * 8 == TEMP_RAM_BASE + TEMP_RAM_SIZE, "IDT ends the range");
static_assert((TEMP_RAM_STACK_TOP & 15) == 0, "stack top is 16-byte aligned");
#endif

#endif
