/* SPDX-License-Identifier: MIT */
/* A PEIM built by a PE toolchain other than the tree's own: clang for the i686 Windows target and
   lld-link, with its own minimal declarations of the PEI interfaces (nothing of pi/ is included). It
   reports one line naming where it runs, through the services table's ReportStatusCode, and installs
   a PPI whose pointer tables hold only after relocation. It writes no data of its own, so it can run
   in place from flash. */
#include "tests/peims/lld_peim.h"

typedef unsigned char UINT8;
typedef unsigned short UINT16;
typedef unsigned int UINT32;
typedef unsigned long long UINT64;
typedef UINT32 UINTN;
typedef UINTN EFI_STATUS;

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 Crc32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct {
  UINT32 Flags;
  const EFI_GUID* Guid;
  const void* Ppi;
} EFI_PEI_PPI_DESCRIPTOR;

typedef struct {
  UINT16 HeaderSize;
  UINT16 Size;
  EFI_GUID Type;
} EFI_STATUS_CODE_DATA;

typedef struct {
  EFI_STATUS_CODE_DATA DataHeader;
  UINT32 StringType;
  const char* String;
} EFI_STATUS_CODE_STRING_DATA;

typedef struct EFI_PEI_SERVICES EFI_PEI_SERVICES;
typedef EFI_STATUS (*EFI_PEI_INSTALL_PPI)(const EFI_PEI_SERVICES** PeiServices, const EFI_PEI_PPI_DESCRIPTOR* Ppi);
typedef EFI_STATUS (*EFI_PEI_REPORT_STATUS_CODE)(const EFI_PEI_SERVICES** PeiServices, UINT32 Type, UINT32 Value,
                                                 UINT32 Instance, const EFI_GUID* CallerId,
                                                 const EFI_STATUS_CODE_DATA* Data);

/* The PI services table: the header, then the services in their fixed order. */
struct EFI_PEI_SERVICES {
  EFI_TABLE_HEADER Hdr;
  EFI_PEI_INSTALL_PPI InstallPpi;
  void* ReInstallPpi;
  void* LocatePpi;
  void* NotifyPpi;
  void* GetBootMode;
  void* SetBootMode;
  void* GetHobList;
  void* CreateHob;
  void* FfsFindNextVolume;
  void* FfsFindNextFile;
  void* FfsFindSectionData;
  void* InstallPeiMemory;
  void* AllocatePages;
  void* AllocatePool;
  void* CopyMem;
  void* SetMem;
  EFI_PEI_REPORT_STATUS_CODE ReportStatusCode;
};

_Static_assert(sizeof(EFI_TABLE_HEADER) == 24, "table header");
_Static_assert(__builtin_offsetof(struct EFI_PEI_SERVICES, ReportStatusCode) == 88, "ReportStatusCode slot");
_Static_assert(sizeof(EFI_STATUS_CODE_STRING_DATA) == 28, "string data");

#ifndef LLD_PEIM_FILE_ALIGN
#error "LLD_PEIM_FILE_ALIGN names the file alignment the image is linked with"
#endif
#define STRINGIFY2(x) #x
#define STRINGIFY(x) STRINGIFY2(x)

#define EFI_PEI_PPI_DESCRIPTOR_PPI 0x00000010u
#define EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST 0x80000000u
#define EFI_DEBUG_CODE 0x00000003u
#define EFI_STRING_ASCII 0u

/* The linker's symbol for the first byte of the image (its MS-DOS header). */
extern const UINT8 __ImageBase;

static const EFI_GUID kStringDataGuid = {0x92D11080u, 0x496Fu, 0x4D95u, {0xBEu, 0x7Eu, 0x03u, 0x74u, 0x88u, 0x38u, 0x2Bu, 0x0Au}};
static const EFI_GUID kPpiGuid = LLD_PEIM_PPI_GUID_INIT;

static unsigned int Add11(unsigned int v) { return v + 11; }
static unsigned int Times5(unsigned int v) { return v * 5; }
static unsigned int Flip(unsigned int v) { return v ^ 0xA5C3u; }
static unsigned int Rotate7(unsigned int v) { return (v << 7) | (v >> 25); }

/* Pointer tables in read-only data: each entry is an absolute address patched by a HIGHLOW
   relocation. */
static const LLD_PEIM_OPERATION kOperations[] = {Add11, Times5, Flip, Rotate7};
static const char* const kNames[LLD_PEIM_NAME_COUNT] = {"north", "east", "south"};

static unsigned int Apply(unsigned int value) {
  for (unsigned int i = 0; i < sizeof(kOperations) / sizeof(kOperations[0]); ++i) value = kOperations[i](value);
  return value;
}

static const LLD_PEIM_PPI kPpi = {Apply, kNames, LLD_PEIM_NAME_COUNT, LLD_PEIM_FILE_ALIGN, &__ImageBase};
static const EFI_PEI_PPI_DESCRIPTOR kDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &kPpiGuid, &kPpi};

/* The line it reports; the address goes into the eight X's. */
static const char kLine[] = "lld-link PEIM (file alignment " STRINGIFY(LLD_PEIM_FILE_ALIGN) ") running at 0xXXXXXXXX\n";

EFI_STATUS PeimEntry(const void* FileHandle, const EFI_PEI_SERVICES** PeiServices) {
  (void)FileHandle;
  char line[sizeof(kLine)];
  UINT32 at = (UINT32)(UINTN)&__ImageBase;
  unsigned int digit = 8;
  for (unsigned int i = 0; i < sizeof(kLine); ++i) {
    char c = kLine[i];
    if (c == 'X' && digit > 0) {
      --digit;
      c = "0123456789ABCDEF"[(at >> (4 * digit)) & 0xF];
    }
    line[i] = c;
  }
  EFI_STATUS_CODE_STRING_DATA data;
  data.DataHeader.HeaderSize = sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Size = sizeof(data) - sizeof(EFI_STATUS_CODE_DATA);
  data.DataHeader.Type = kStringDataGuid;
  data.StringType = EFI_STRING_ASCII;
  data.String = line;
  (*PeiServices)->ReportStatusCode(PeiServices, EFI_DEBUG_CODE, 0, 0, 0, &data.DataHeader);
  return (*PeiServices)->InstallPpi(PeiServices, &kDescriptor);
}
