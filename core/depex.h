// SPDX-License-Identifier: MIT
// Dependency expressions: the postfix program of a PEIM's PEI depex section, evaluated against the PPI
// database.
#pragma once

#include "pi/pei_services.h"

constexpr UINT32 kDepexStackSize = 256;

// Evaluates the length bytes at expression. TRUE only for a well-formed program that ends in
// EFI_DEP_END with exactly one entry left and whose result is true. A program that runs out of bytes
// (also inside a PUSH's GUID), overflows or underflows the 256-entry stack, or uses BEFORE, AFTER, SOR
// or an unknown opcode is false. GUIDs pushed are looked up (instance 0) only when the result needs them.
BOOLEAN EvaluateDepex(const EFI_PEI_SERVICES** services, const VOID* expression, UINTN length);
