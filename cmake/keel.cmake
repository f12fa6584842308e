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
target_compile_options(keel_freestanding INTERFACE ${KEEL_FREESTANDING_FLAGS})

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
