# cmake -P build_stamp_check.cmake: the stamps worked out from SOURCE_DATE_EPOCH for moments
# whose UTC date and time are known.
include(${CMAKE_CURRENT_LIST_DIR}/build_stamp.cmake)

set(failures 0)
foreach(row
    "0|Jan  1 1970|00:00:00"
    "951782400|Feb 29 2000|00:00:00"
    "1000000000|Sep  9 2001|01:46:40"
    "1767225599|Dec 31 2025|23:59:59"
    "1767225600|Jan  1 2026|00:00:00"
    "1760000000|Oct  9 2025|08:53:20"
    "253402300799|Dec 31 9999|23:59:59")
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 epoch)
  list(GET fields 1 expected_date)
  list(GET fields 2 expected_time)
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  epsxmp_stamps_from_epoch(date time)
  if(NOT date STREQUAL expected_date OR NOT time STREQUAL expected_time)
    message(SEND_ERROR "SOURCE_DATE_EPOCH=${epoch}: '${date}' '${time}', expected "
      "'${expected_date}' '${expected_time}'")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures EQUAL 0)
  message(STATUS "build stamps: every moment matched")
endif()
