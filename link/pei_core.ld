/* SPDX-License-Identifier: MIT */
/* Layout of a 32-bit firmware image that runs in place: code and read-only data only, linked at 0 as a
   PIE whose R_386_RELATIVE relocations become the image's base relocations. */
ENTRY(CoreEntry)
PHDRS
{
  image PT_LOAD FLAGS(5);
  dynamic PT_DYNAMIC;
}
SECTIONS
{
  . = 0;
  __ImageBase = .;
  .text ALIGN(32) : { *(.text.entry) *(.text .text.*) } :image
  .rodata ALIGN(32) : { *(.rodata .rodata.*) } :image
  /* Pointer tables: written only when the image is relocated, never at run time. */
  .data.rel.ro ALIGN(32) : { *(.data.rel.ro .data.rel.ro.*) *(.got) *(.got.plt) } :image
  .dynamic : { *(.dynamic) } :image :dynamic
  .dynsym : { *(.dynsym) } :image
  .dynstr : { *(.dynstr) } :image
  .hash : { *(.hash) *(.gnu.hash) } :image
  .rel.dyn : { *(.rel.dyn) *(.rel.*) } :image
  /* Anything writable at run time lands here, and the image is refused when it is not empty. */
  .writable : { *(.data .data.*) *(.bss .bss.*) *(COMMON) *(.tdata .tdata.* .tbss .tbss.*) } :image
  .ctors_check : { *(.init_array .init_array.*) *(.ctors .ctors.*) *(.fini_array .fini_array.*) *(.dtors) } :image
  __ImageEnd = .;
  /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame .eh_frame_hdr) *(.interp) }
}
ASSERT(SIZEOF(.writable) == 0, "firmware image has writable data; code that runs in place may not")
ASSERT(SIZEOF(.ctors_check) == 0, "firmware image has static constructors or destructors")
