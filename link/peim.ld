/* SPDX-License-Identifier: MIT */
/* Layout of a PEIM: like the foundation, code and read-only data only, linked at 0 as a PIE whose
   R_386_RELATIVE relocations become the image's base relocations (keel-image). The entry point is
   given to the linker with -e; it has the PEIM form (FileHandle, PeiServices). */
ENTRY(PeimEntry)
PHDRS
{
  image PT_LOAD FLAGS(5);
  dynamic PT_DYNAMIC;
}
SECTIONS
{
  . = 0;
  .text ALIGN(32) : { *(.text.entry) *(.text .text.*) } :image
  .rodata ALIGN(32) : { *(.rodata .rodata.*) } :image
  /* Pointer tables: written only when the image is relocated, never at run time. */
  .data.rel.ro ALIGN(32) : { *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) } :image
  .dynamic : { *(.dynamic) } :image :dynamic
  .dynsym : { *(.dynsym) } :image
  .dynstr : { *(.dynstr) } :image
  .hash : { *(.hash) *(.gnu.hash) } :image
  .rel.dyn : { *(.rel.dyn) *(.rel.*) } :image
  /* A PEIM runs in place from flash before memory: nothing may be written at run time. */
  .writable : { *(.data .data.*) *(.bss .bss.*) *(COMMON) *(.tdata .tdata.* .tbss .tbss.*) } :image
  .ctors_check : { *(.init_array .init_array.*) *(.ctors .ctors.*) *(.fini_array .fini_array.*) *(.dtors) } :image
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
ASSERT(SIZEOF(.writable) == 0, "PEIM image has writable data; code that runs in place may not")
ASSERT(SIZEOF(.ctors_check) == 0, "PEIM image has static constructors or destructors")
