# Compiler settings shared by every target: warnings, ccache, sanitizers.

find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM)
  set(CMAKE_C_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(TARNESK_FUZZ)
  # Coverage for libFuzzer in every library the targets reach.
  add_compile_options(-fsanitize=fuzzer-no-link
    "SHELL:-include ${PROJECT_SOURCE_DIR}/tests/fuzz/SourceLocationShim.h")
  set(TARNESK_SANITIZE ON)
endif()

if(TARNESK_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(TARNESK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# Every project target sees the tree root, so includes read "QuendaLauncher/Utils/Logger.h".
include_directories(${PROJECT_SOURCE_DIR})
