/* SPDX-License-Identifier: MIT */
/* SEC's place in flash: the 16 KiB right below 4 GiB. The 32-bit code and its constants fill the first
   12 KiB; the last 4 KiB hold the real-mode entry, the GDT and the reset vector (reset.S). */
OUTPUT_FORMAT("elf32-i386")
ENTRY(SecStart32)
SEC_BASE = 0xFFFFC000;
SECTIONS
{
  . = SEC_BASE;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .writable : { *(.data .data.*) *(.bss .bss.*) *(COMMON) *(.got .got.plt .data.rel.ro*) }
  .ctors_check : { *(.init_array .init_array.*) *(.ctors .ctors.*) *(.fini_array .fini_array.*) *(.dtors) }
  .reset16 0xFFFFF000 : { KEEP(*(.reset16)) }
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) *(.dynamic) *(.dynsym) *(.dynstr) *(.hash) *(.gnu.hash) }
}
ASSERT(. == 0x100000000, "the reset section must end at 4 GiB")
ASSERT(ADDR(.rodata) + SIZEOF(.rodata) <= 0xFFFFF000, "SEC's code and constants outgrew their 12 KiB")
ASSERT(SIZEOF(.writable) == 0, "SEC has writable data; it runs in place from flash")
ASSERT(SIZEOF(.ctors_check) == 0, "SEC has static constructors")
