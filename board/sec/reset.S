/* SPDX-License-Identifier: MIT */
/* SEC entry: the reset vector, the switch from 16-bit real mode to 32-bit flat protected mode, the
   global descriptor table, the painting of temporary RAM and the exception stubs. Everything else of
   SEC is C++ (sec.cpp). */
#include "board/q35/temp_ram.h"

/* Selectors of the GDT below. 0x30 and 0x38 are fixed by the foundation's long-mode hand-off. */
#define SEL_CODE32 0x08
#define SEL_GS 0x10
#define SEL_DATA 0x30
#define SEL_CODE64 0x38

/* ---------------------------------------------------------------------------------------------------
   The last 4 KiB of the 4 GiB space. The processor starts at 0xFFFFFFF0 in real mode with a code
   segment base of 0xFFFF0000, so everything reached before the mode switch lives here and is addressed
   through CS by its offset from 0xFFFF0000. The section is linked at 0xFFFFF000 (sec.ld). */
    .section .reset16, "ax"
    .code16
Reset16Base:

SecStart16:
    cli
    cld
    /* lgdtl loads the full 32-bit GDT base, even from 16-bit code. */
    lgdtl %cs:(0xF000 + (GdtDescriptor - Reset16Base))
    movl %cr0, %eax
    andl $0x9FFFFFFF, %eax /* caches on (CD and NW clear) */
    orl $0x00000001, %eax  /* PE */
    movl %eax, %cr0
    ljmpl $SEL_CODE32, $SecStart32

/* Every descriptor has its accessed bit preset: the GDT lives in flash, and a processor write of that
   bit would reach the flash part as a command. */
    .balign 8
Gdt:
    .quad 0                     /* 0x00 null */
    .quad 0x00CF9B000000FFFF    /* 0x08 flat 32-bit code, base 0, 4 GiB, execute/read, accessed */
    /* 0x10 read-only data for GS: 0x18 bytes at SecGsBlock, base 0xFFFFF100 (checked below) */
    .word 0x0017                /*      limit 15:0 */
    .word 0xF100                /*      base 15:0 */
    .byte 0xFF                  /*      base 23:16 */
    .byte 0x91                  /*      present, data, read-only, accessed */
    .byte 0x40                  /*      byte granular, 32-bit */
    .byte 0xFF                  /*      base 31:24 */
    .quad 0                     /* 0x18 unused */
    .quad 0                     /* 0x20 unused */
    .quad 0                     /* 0x28 unused */
    .quad 0x00CF93000000FFFF    /* 0x30 flat 32-bit data, base 0, 4 GiB, read/write, accessed */
    .quad 0x00AF9B000000FFFF    /* 0x38 64-bit code (L set, D clear), execute/read, accessed */
GdtEnd:

GdtDescriptor:
    .word GdtEnd - Gdt - 1
    .long Gdt

/* Code built with the stack protector reads its canary at %gs:0x14. GS gets a small read-only segment
   over this constant block, so the canary is readable, never changes and needs no writable memory. The
   block sits at a fixed offset of this section (0xFFFFF000 + SEC_GS_BLOCK_OFFSET), so the descriptor
   above can hold its base as a constant (a relocated address cannot be split over the descriptor's
   base fields). The .org fails the assembly if the code above ever grows into it. */
    .org 0x100, 0xFF
SecGsBlock:
    .long 0, 0, 0, 0, 0
    .long 0x3C5AA5C3            /* %gs:0x14 */

    /* The processor starts here, 16 bytes below 4 GiB. */
    .org 0x1000 - 16, 0xFF
ResetVector:
    jmp SecStart16
    .org 0x1000, 0xFF

/* ---------------------------------------------------------------------------------------------------
   32-bit code, anywhere in SEC's flash range. */
    .text
    .code32
    .globl SecStart32
SecStart32:
    movw $SEL_DATA, %ax
    movw %ax, %ds
    movw %ax, %es
    movw %ax, %fs
    movw %ax, %ss
    movw $SEL_GS, %ax
    movw %ax, %gs

    /* Paint the HOB area and the stack so that their high-water marks can be read back later. */
    movl $TEMP_RAM_BASE, %edi
    movl $((TEMP_RAM_STACK_TOP - TEMP_RAM_BASE) / 4), %ecx
    movl $TEMP_RAM_PAINT, %eax
    rep stosl
    /* Clear SEC's own records: hand-off, services cell and IDT. */
    movl $((TEMP_RAM_BASE + TEMP_RAM_SIZE - TEMP_RAM_STACK_TOP) / 4), %ecx
    xorl %eax, %eax
    rep stosl

    movl $TEMP_RAM_STACK_TOP, %esp
    xorl %ebp, %ebp
    call SecMain
SecHalt:
    cli
    hlt
    jmp SecHalt

/* Exception stubs, 16 bytes apart: each pushes a zero error code where the processor pushes none, then
   the vector number, and joins the common path. */
    .balign 16
    .globl SecExceptionStubs
SecExceptionStubs:
    .set vec, 0
    .rept TEMP_RAM_IDT_GATES
    .balign 16
    .if (vec == 8) || ((vec >= 10) && (vec <= 14)) || (vec == 17) || (vec == 21) || (vec == 29) || (vec == 30)
    .else
    pushl $0
    .endif
    pushl $vec
    jmp SecExceptionCommon
    .set vec, vec + 1
    .endr

/* Stack on entry: vector, error code, EIP, CS, EFLAGS. pushal adds the general registers, and the
   handler gets a pointer to the whole frame (SEC_EXCEPTION_FRAME). It does not return. */
SecExceptionCommon:
    pushal
    movl %esp, %eax
    pushl %eax
    call SecExceptionHandler
    jmp SecHalt
    .section .note.GNU-stack, "", @progbits
