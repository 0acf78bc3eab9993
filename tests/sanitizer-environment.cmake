# Read by CTest before it starts any test of a sanitized build: every test, and every program a
# test starts, leaves out LeakSanitizer's reports that lsan-suppressions.txt names. Options the
# caller set already are kept.
set(suppressions "suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan-suppressions.txt")
if("$ENV{LSAN_OPTIONS}" STREQUAL "")
  set(ENV{LSAN_OPTIONS} "${suppressions}")
elseif(NOT "$ENV{LSAN_OPTIONS}" MATCHES "suppressions=")
  set(ENV{LSAN_OPTIONS} "$ENV{LSAN_OPTIONS}:${suppressions}")
endif()
