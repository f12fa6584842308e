// SPDX-License-Identifier: MIT
// liblzma's public API without any C library header: the integer types and limit macros it expects,
// defined from the compiler's own type macros. The library is built for the i386 System V ABI, where a
// 64-bit integer inside a struct is 4-byte aligned, so uint64_t here is the plain compiler type (not the
// 8-byte-aligned UINT64 of the PI layouts).
#pragma once

#define LZMA_MANUAL_HEADERS 1
typedef __UINT8_TYPE__ uint8_t;
typedef __UINT32_TYPE__ uint32_t;
typedef __UINT64_TYPE__ uint64_t;
typedef __SIZE_TYPE__ size_t;
#ifndef UINT32_C
#define UINT32_C(n) n##U
#endif
#ifndef UINT64_C
#define UINT64_C(n) n##ULL
#endif
#ifndef UINT32_MAX
#define UINT32_MAX __UINT32_MAX__
#endif
#ifndef UINT64_MAX
#define UINT64_MAX __UINT64_MAX__
#endif
#ifndef SIZE_MAX
#define SIZE_MAX __SIZE_MAX__
#endif
#include <lzma.h>

static_assert(sizeof(lzma_stream) == 88, "liblzma's i386 stream record");
static_assert(sizeof(lzma_filter) == 12, "liblzma's i386 filter record");
