# Checks that the lower layers include nothing of the layers above them:
#   QuendaLauncher/Base/      only Base
#   QuendaLauncher/Platform/  only Base and Platform
#   Quenda.Data.Pck/          nothing of QuendaLauncher/
# Run as: cmake -DSOURCE_DIR=<tree> -P CheckLayers.cmake
# Prints each include that crosses a layer and ends with "<n> layer violations"; fails when n > 0.

if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

# Where an include written in a file points, relative to SOURCE_DIR; empty when it is none of
# the tree's own files (a system or library header).
function(resolve_include file included result)
  set(${result} "" PARENT_SCOPE)
  if(included MATCHES "^(QuendaLauncher|Quenda\\.Data\\.Pck)/")
    set(${result} "${included}" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(folder "${file}" DIRECTORY)
  get_filename_component(target "${folder}/${included}" ABSOLUTE)
  if(EXISTS "${target}")
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${target}")
    set(${result} "${relative}" PARENT_SCOPE)
  endif()
endfunction()

# Every include of the files under folder must lie under one of the allowed prefixes, or
# outside QuendaLauncher/ and Quenda.Data.Pck/ altogether.
set(violations 0)
function(check_folder folder)
  set(allowed ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  list(SORT files)
  foreach(file IN LISTS files)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[\"<]([^\">]*)[\">].*$" "\\1" included "${line}")
      resolve_include("${file}" "${included}" target)
      if(NOT target MATCHES "^(QuendaLauncher|Quenda\\.Data\\.Pck)/")
        continue()
      endif()
      set(inside FALSE)
      foreach(prefix IN LISTS allowed)
        string(FIND "${target}" "${prefix}" at)
        if(at EQUAL 0)
          set(inside TRUE)
        endif()
      endforeach()
      if(NOT inside)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${file}")
        string(JOIN ", " shownAllowed ${allowed})
        message("${shown} includes ${target}, outside ${shownAllowed}")
        math(EXPR count "${violations} + 1")
        set(violations ${count} PARENT_SCOPE)
        set(violations ${count})
      endif()
    endforeach()
  endforeach()
endfunction()

check_folder(QuendaLauncher/Base QuendaLauncher/Base/)
check_folder(QuendaLauncher/Platform QuendaLauncher/Base/ QuendaLauncher/Platform/)
check_folder(Quenda.Data.Pck Quenda.Data.Pck/)

message("${violations} layer violations")
if(violations GREATER 0)
  message(FATAL_ERROR "Lower layers include higher ones")
endif()
