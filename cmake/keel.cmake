# SPDX-License-Identifier: MIT
# Flag sets of the two builds and helpers to make firmware images.

# Hosted code: firmware sources as a Linux program, the simulator, tools and tests.
add_library(keel_hosted INTERFACE)
target_include_directories(keel_hosted INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(keel_hosted INTERFACE KEEL_HOSTED=1)
target_compile_options(keel_hosted INTERFACE $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
if(KEEL_FUZZ)
  # Coverage for libFuzzer on everything the targets reach; the targets themselves add -fsanitize=fuzzer.
  target_compile_options(keel_hosted INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                                               -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(keel_hosted INTERFACE -fsanitize=address,undefined)
elseif(KEEL_SANITIZE)
  target_compile_options(keel_hosted INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                               -fno-omit-frame-pointer)
  target_link_options(keel_hosted INTERFACE -fsanitize=address,undefined)
endif()

# Host tools and tests use the C++ library with exceptions as usual.
add_library(keel_host_tool INTERFACE)
target_include_directories(keel_host_tool INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(keel_host_tool INTERFACE KEEL_HOSTED=1)
if(KEEL_SANITIZE OR KEEL_FUZZ)
  target_compile_options(keel_host_tool INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                  -fno-omit-frame-pointer)
  target_link_options(keel_host_tool INTERFACE -fsanitize=address,undefined)
endif()

# Freestanding 32-bit firmware code: no libc, no exceptions, no RTTI, no SSE, no static constructors.
# Subfolders with a CMakeLists.txt of their own (tools/NAME, fuzz/NAME, bench/NAME).
macro(keel_add_subfolders)
  file(GLOB _keel_children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(_child IN LISTS _keel_children)
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=include OUTPUT_VARIABLE KEEL_GCC_INCLUDE
                OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND ${CMAKE_CXX_COMPILER} -m32 -print-libgcc-file-name OUTPUT_VARIABLE KEEL_LIBGCC32
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KEEL_FREESTANDING_FLAGS
    -ffreestanding -fno-exceptions -fno-rtti -fno-pic -mno-sse -mno-sse2 -mno-mmx -mno-80387
    -fno-stack-protector -nostdinc -isystem ${KEEL_GCC_INCLUDE} -fno-threadsafe-statics
    -fno-asynchronous-unwind-tables -fno-unwind-tables -ffunction-sections -fdata-sections
    -fno-tree-loop-distribute-patterns -fno-common -fno-builtin -Os)
add_library(keel_freestanding INTERFACE)
target_include_directories(keel_freestanding INTERFACE ${CMAKE_SOURCE_DIR})
target_compile_definitions(keel_freestanding INTERFACE KEEL_FIRMWARE=1)
target_compile_options(keel_freestanding INTERFACE ${KEEL_FREESTANDING_FLAGS} ${KEEL_PRODUCT_FLAGS})

set(KEEL_CHECK_FIRMWARE ${CMAKE_SOURCE_DIR}/cmake/check_firmware_elf.sh)

# keel_firmware_elf(NAME ENTRY LINKER_SCRIPT SOURCES... [OBJECTS objlib...])
# Links a freestanding i386 PIE whose dynamic relocations are all R_386_RELATIVE, then checks that it
# has no undefined symbols and no writable data (the image runs in place from flash).
function(keel_firmware_elf name entry script)
  cmake_parse_arguments(ARG "" "" "SOURCES;OBJECTS;LIBS" ${ARGN})
  set(objs)
  foreach(o IN LISTS ARG_OBJECTS)
    list(APPEND objs $<TARGET_OBJECTS:${o}>)
  endforeach()
  add_executable(${name} ${ARG_SOURCES} ${objs})
  target_link_libraries(${name} PRIVATE keel_freestanding)
  set_target_properties(${name} PROPERTIES SUFFIX ".elf" LINK_DEPENDS ${script})
  target_link_options(${name} PRIVATE -nostdlib -static-pie -Wl,--no-dynamic-linker -Wl,-z,notext
                      -Wl,-T,${script} -Wl,--gc-sections -Wl,--no-undefined -Wl,-e,${entry}
                      -Wl,--build-id=none -Wl,-z,norelro -Wl,--hash-style=sysv)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ${KEEL_LIBGCC32})
  add_custom_command(TARGET ${name} POST_BUILD COMMAND bash ${KEEL_CHECK_FIRMWARE} $<TARGET_FILE:${name}>
                     VERBATIM)
endfunction()

# PEIMs from a second PE toolchain: clang for the i686 Windows target, linked by lld-link into a real
# PE32 with a .reloc section, the way other firmware toolchains make them (the tree's own images go
# ELF -> keel-image). The loader tests and QEMU cases check Keel against images it did not write.
#
# keel_lld_link_peim(NAME SOURCES file.c|file.cpp... [ENTRY SYMBOL] [FILE_ALIGN N] [SUBSYSTEM NAME]
#                    [BASE ADDRESS] [DEFINES D=V...] [OUTPUT_DIR DIR] [DEBUG])
# Builds OUTPUT_DIR/NAME.efi (default: the current binary folder) and a target NAME that makes it; the
# target's KEEL_PE_FILE property holds the path. ENTRY defaults to PeimEntry (a C symbol: C++ sources
# declare it extern "C"), FILE_ALIGN to lld-link's own default 0x200, SUBSYSTEM to
# efi_boot_service_driver (also efi_application, efi_runtime_driver); BASE sets /base:, DEBUG adds a
# CodeView debug directory (NAME.pdb beside the image). Sources are freestanding: no C library, no
# SSE; they include the tree's headers by their path from the source root (pi/... compiles for this
# target too). The link is reproducible (/Brepro).
find_program(KEEL_PE_CLANG clang-14 REQUIRED)
find_program(KEEL_PE_CLANGXX clang++-14 REQUIRED)
find_program(KEEL_LLD_LINK lld-link-14 REQUIRED)
execute_process(COMMAND ${KEEL_PE_CLANG} -print-resource-dir OUTPUT_VARIABLE KEEL_PE_CLANG_RESOURCES
                OUTPUT_STRIP_TRAILING_WHITESPACE)
set(KEEL_PE_CLANG_FLAGS
    --target=i686-pc-windows-msvc -ffreestanding -fno-builtin -fno-stack-protector -mno-sse -mno-sse2 -mno-mmx
    -O2 -Wall -Wextra -Werror -nostdinc -isystem ${KEEL_PE_CLANG_RESOURCES}/include -I${CMAKE_SOURCE_DIR})
set(KEEL_PE_CLANGXX_FLAGS -std=c++20 -fno-exceptions -fno-rtti -fno-threadsafe-statics)
function(keel_lld_link_peim name)
  cmake_parse_arguments(ARG "DEBUG" "ENTRY;FILE_ALIGN;SUBSYSTEM;BASE;OUTPUT_DIR" "SOURCES;DEFINES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "keel_lld_link_peim(${name}): no SOURCES")
  endif()
  if(NOT ARG_ENTRY)
    set(ARG_ENTRY PeimEntry)
  endif()
  if(NOT ARG_FILE_ALIGN)
    set(ARG_FILE_ALIGN 0x200)
  endif()
  if(NOT ARG_SUBSYSTEM)
    set(ARG_SUBSYSTEM efi_boot_service_driver)
  endif()
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}.objs)
  file(MAKE_DIRECTORY ${work} ${ARG_OUTPUT_DIR})
  set(defines)
  foreach(d IN LISTS ARG_DEFINES)
    list(APPEND defines -D${d})
  endforeach()
  set(objs)
  foreach(src IN LISTS ARG_SOURCES)
    get_filename_component(src ${src} ABSOLUTE)
    get_filename_component(base ${src} NAME)
    set(obj ${work}/${base}.obj)
    if(src MATCHES "\\.c$")
      set(compiler ${KEEL_PE_CLANG} ${KEEL_PE_CLANG_FLAGS})
    else()
      set(compiler ${KEEL_PE_CLANGXX} ${KEEL_PE_CLANG_FLAGS} ${KEEL_PE_CLANGXX_FLAGS})
    endif()
    add_custom_command(OUTPUT ${obj}
                       COMMAND ${compiler} ${defines} -MD -MF ${obj}.d -c ${src} -o ${obj}
                       DEPFILE ${obj}.d DEPENDS ${src} VERBATIM)
    list(APPEND objs ${obj})
  endforeach()
  set(image ${ARG_OUTPUT_DIR}/${name}.efi)
  set(link /nologo /subsystem:${ARG_SUBSYSTEM} /entry:${ARG_ENTRY} /nodefaultlib /dll /filealign:${ARG_FILE_ALIGN}
           /Brepro)
  if(ARG_BASE)
    list(APPEND link /base:${ARG_BASE})
  endif()
  if(ARG_DEBUG)
    list(APPEND link /debug /pdb:${ARG_OUTPUT_DIR}/${name}.pdb)
  endif()
  add_custom_command(OUTPUT ${image} COMMAND ${KEEL_LLD_LINK} ${link} /out:${image} ${objs} DEPENDS ${objs} VERBATIM)
  add_custom_target(${name} ALL DEPENDS ${image})
  set_target_properties(${name} PROPERTIES KEEL_PE_FILE ${image})
endfunction()

# keel_qemu_case(NAME SCRIPT CASE IMAGE WORK TIMEOUT): the QEMU test qemu.NAME (label qemu) runs
# `bash SCRIPT CASE IMAGE WORK`. Without qemu-system-x86_64 the test is still registered and ctest
# reports it as skipped, with the reason in its output; it never disappears from the list.
find_program(KEEL_QEMU qemu-system-x86_64)
if(NOT KEEL_QEMU AND NOT KEEL_FUZZ)
  message(STATUS "qemu-system-x86_64 not found: the QEMU cases are registered and report themselves skipped")
endif()
function(keel_qemu_case name script case image work timeout)
  if(KEEL_QEMU)
    add_test(NAME qemu.${name} COMMAND bash ${script} ${case} ${image} ${work})
  else()
    add_test(NAME qemu.${name}
             COMMAND bash -c "echo 'SKIPPED: qemu-system-x86_64 not found (install the qemu-system-x86 package)'; exit 77")
  endif()
  set_tests_properties(qemu.${name} PROPERTIES LABELS qemu TIMEOUT ${timeout} SKIP_RETURN_CODE 77
                       ENVIRONMENT "KEEL_A65_CYCLES=$<TARGET_FILE:keel-a65-cycles>;KEEL_TRACE=$<TARGET_FILE:keel-trace>")
endfunction()
