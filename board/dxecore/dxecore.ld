/* SPDX-License-Identifier: MIT */
/* Layout of the 64-bit test DXE core: linked at 0 as a PIE whose R_X86_64_RELATIVE relocations become
   the image's DIR64 base relocations. It runs from memory, but has no writable data all the same. */
ENTRY(DxeCoreEntry)
PHDRS
{
  image PT_LOAD FLAGS(5);
  dynamic PT_DYNAMIC;
}
SECTIONS
{
  . = 0;
  __ImageBase = .;
  .text ALIGN(4096) : { *(.text.entry) *(.text .text.*) } :image
  .rodata ALIGN(32) : { *(.rodata .rodata.*) } :image
  .data.rel.ro ALIGN(32) : { *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) } :image
  .dynamic : { *(.dynamic) } :image :dynamic
  .dynsym : { *(.dynsym) } :image
  .dynstr : { *(.dynstr) } :image
  .hash : { *(.hash) *(.gnu.hash) } :image
  .rela.dyn : { *(.rela.dyn) *(.rela.*) } :image
  .writable : { *(.data .data.*) *(.bss .bss.*) *(COMMON) } :image
  .ctors_check : { *(.init_array .init_array.*) *(.ctors .ctors.*) *(.fini_array .fini_array.*) } :image
  __ImageEnd = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
ASSERT(SIZEOF(.writable) == 0, "the test DXE core has writable data")
ASSERT(SIZEOF(.ctors_check) == 0, "the test DXE core has static constructors")
