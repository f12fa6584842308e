// SPDX-License-Identifier: MIT
// The read-only variable PPI of PEI: variables by name and vendor GUID, and their enumeration.
#pragma once

#include "pi/base.h"
#include "pi/pei_services.h"

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI;

// Attributes may be NULL. With *DataSize too small: EFI_BUFFER_TOO_SMALL and *DataSize set to the need.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                   CONST CHAR16* VariableName, CONST EFI_GUID* VariableGuid,
                                                   UINT32* Attributes, UINTN* DataSize, VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME2)(CONST EFI_PEI_READ_ONLY_VARIABLE2_PPI* This,
                                                             UINTN* VariableNameSize, CHAR16* VariableName,
                                                             EFI_GUID* VariableGuid);

struct EFI_PEI_READ_ONLY_VARIABLE2_PPI {
  EFI_PEI_GET_VARIABLE2 GetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME2 NextVariableName;
};

inline constexpr EFI_GUID gEfiPeiReadOnlyVariable2PpiGuid = EfiGuid(0x2AB86EF5, 0xECB5, 0x4134, 0xB5563854CA1FE1B4);

// The older form: the services pointer instead of This, the same meanings otherwise.
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_VARIABLE)(CONST EFI_PEI_SERVICES** PeiServices, CONST CHAR16* VariableName,
                                                  CONST EFI_GUID* VendorGuid, UINT32* Attributes, UINTN* DataSize,
                                                  VOID* Data);
typedef EFI_STATUS(EFIAPI* EFI_PEI_GET_NEXT_VARIABLE_NAME)(CONST EFI_PEI_SERVICES** PeiServices,
                                                            UINTN* VariableNameSize, CHAR16* VariableName,
                                                            EFI_GUID* VendorGuid);

struct EFI_PEI_READ_ONLY_VARIABLE_PPI {
  EFI_PEI_GET_VARIABLE PeiGetVariable;
  EFI_PEI_GET_NEXT_VARIABLE_NAME PeiGetNextVariableName;
};

inline constexpr EFI_GUID gEfiPeiReadOnlyVariablePpiGuid = EfiGuid(0x3CDC90C6, 0x13FB, 0x4A75, 0x9E7959E9DD78B9FA);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI) == 8);
static_assert(sizeof(EFI_PEI_READ_ONLY_VARIABLE_PPI) == 8);
#endif
