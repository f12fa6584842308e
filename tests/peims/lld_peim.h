/* SPDX-License-Identifier: MIT */
/* What the PEIM built by clang and lld-link publishes, in plain C: the PEIM itself (which uses no
   header of this tree) and the hosted tests that load it read the same layout. */
#ifndef KEEL_TESTS_PEIMS_LLD_PEIM_H
#define KEEL_TESTS_PEIMS_LLD_PEIM_H

/* The PPI it installs: 5D7A3E10-2C84-4F6B-A19E-7B0C63D25F48. */
#define LLD_PEIM_PPI_GUID_INIT \
  { 0x5D7A3E10u, 0x2C84u, 0x4F6Bu, { 0xA1u, 0x9Eu, 0x7Bu, 0x0Cu, 0x63u, 0xD2u, 0x5Fu, 0x48u } }

typedef unsigned int (*LLD_PEIM_OPERATION)(unsigned int value);

/* Every pointer in it (and in the tables it points to) is right only once the image's base
   relocations have been applied for the address it runs at. */
typedef struct {
  LLD_PEIM_OPERATION Apply;   /* runs a value through the PEIM's table of operations */
  const char* const* Names;   /* a table of string pointers */
  unsigned int NameCount;
  unsigned int FileAlignment; /* the file alignment the image was linked with */
  const void* ImageBase;      /* the image's own idea of where its first byte lies */
} LLD_PEIM_PPI;

/* The operations in table order: add 11, multiply by 5, exclusive-or 0xA5C3, rotate left by 7. */
#define LLD_PEIM_NAME_COUNT 3

#endif
