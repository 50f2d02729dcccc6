# Compile and link options of the project's own targets. Every target of ours links
# tollvane_options (PRIVATE, or through its own build-only dependency), so warnings and
# sanitizers never leak into third-party code or into programs that use the installed package.
add_library(tollvane_options INTERFACE)
target_compile_options(tollvane_options INTERFACE -Wall -Wextra -Wpedantic $<$<BOOL:${TOLLVANE_WERROR}>:-Werror>)
if(TOLLVANE_TSAN)
  target_compile_options(tollvane_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(tollvane_options INTERFACE -fsanitize=thread)
elseif(TOLLVANE_SANITIZE OR TOLLVANE_FUZZ)
  target_compile_options(tollvane_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined
                                                    -fno-omit-frame-pointer)
  target_link_options(tollvane_options INTERFACE -fsanitize=address,undefined)
endif()
include(${CMAKE_CURRENT_LIST_DIR}/TollvaneFuzz.cmake)

# Relative relocations packed (DT_RELR, glibc 2.36 and later): the loader applies them from a
# few hundred words instead of thousands of entries, a small part of every start.
include(CheckLinkerFlag)
check_linker_flag(CXX "-Wl,-z,pack-relative-relocs" TOLLVANE_HAVE_PACKED_RELOCS)
if(TOLLVANE_HAVE_PACKED_RELOCS)
  target_link_options(tollvane_options INTERFACE "-Wl,-z,pack-relative-relocs")
endif()

# Precompiles the heavy third-party headers of `target` (a list of <...> names), or reuses the
# precompiled header of `REUSE_FROM <other>`, whose compile flags must be the same.
function(tollvane_precompile target)
  if(NOT TOLLVANE_PCH)
    return()
  endif()
  cmake_parse_arguments(PCH "" "REUSE_FROM" "HEADERS" ${ARGN})
  if(PCH_REUSE_FROM)
    target_precompile_headers(${target} REUSE_FROM ${PCH_REUSE_FROM})
  else()
    target_precompile_headers(${target} PRIVATE ${PCH_HEADERS})
  endif()
endfunction()
