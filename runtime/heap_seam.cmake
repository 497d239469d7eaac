# epsxmp_faulty: the module built a second time from exactly its sources, with the heap seam
# (EPSXMP_HEAP_SEAM, runtime/heap_seam.cpp) and one export more, EpsxmpHeapControl. Tests link
# it to count blocks and to make the heap refuse the n-th allocation; it is never installed.
#
# The copy is made at the end of the top-level directory, when every subsystem has added its
# sources to epsxmp, and in that directory, so that the source properties set there for the
# module (stack-check exemptions, the build stamp's include folder) apply to it too.
function(epsxmp_add_faulty_module)
  get_target_property(sources epsxmp SOURCES)
  list(FILTER sources EXCLUDE REGEX "\\.(map|def)$")
  add_library(epsxmp_faulty SHARED EXCLUDE_FROM_ALL ${sources} ${CMAKE_SOURCE_DIR}/runtime/heap_seam.cpp)
  foreach(property INCLUDE_DIRECTORIES COMPILE_OPTIONS COMPILE_DEFINITIONS LINK_LIBRARIES
                   INTERFACE_INCLUDE_DIRECTORIES SKIP_BUILD_RPATH INSTALL_RPATH PREFIX)
    get_target_property(value epsxmp ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_property(TARGET epsxmp_faulty PROPERTY ${property} "${value}")
    endif()
  endforeach()
  target_compile_definitions(epsxmp_faulty PRIVATE EPSXMP_HEAP_SEAM)

  # The export list: the module's own and the control.
  set(seam_dir ${CMAKE_BINARY_DIR}/heap_seam)
  if(WIN32)
    file(READ ${CMAKE_SOURCE_DIR}/module/epsxmp.def exports)
    string(REPLACE "LIBRARY epsxmp.dll" "LIBRARY epsxmp_faulty.dll" exports "${exports}")
    file(CONFIGURE OUTPUT ${seam_dir}/epsxmp_faulty.def CONTENT "${exports}  EpsxmpHeapControl\n" @ONLY)
    target_sources(epsxmp_faulty PRIVATE ${seam_dir}/epsxmp_faulty.def)
    set(list_file ${CMAKE_SOURCE_DIR}/module/epsxmp.def)
  else()
    file(READ ${CMAKE_SOURCE_DIR}/module/epsxmp.map exports)
    string(FIND "${exports}" "  local:" local_at)
    if(local_at LESS 0)
      message(FATAL_ERROR "module/epsxmp.map has no 'local:' section to put EpsxmpHeapControl before")
    endif()
    string(REPLACE "  local:" "    EpsxmpHeapControl;\n  local:" exports "${exports}")
    file(CONFIGURE OUTPUT ${seam_dir}/epsxmp_faulty.map CONTENT "${exports}" @ONLY)
    set(list_file ${CMAKE_SOURCE_DIR}/module/epsxmp.map)
  endif()
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})

  get_target_property(link_options epsxmp LINK_OPTIONS)
  if(NOT link_options STREQUAL "link_options-NOTFOUND")
    string(REPLACE "${CMAKE_SOURCE_DIR}/module/epsxmp.map" "${seam_dir}/epsxmp_faulty.map"
      link_options "${link_options}")
    if(EPSXMP_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
      # clang links the sanitizer runtime into programs only: a library's references to it stay
      # open until the program that loads it provides them.
      list(REMOVE_ITEM link_options "-Wl,--no-undefined")
    endif()
    set_property(TARGET epsxmp_faulty PROPERTY LINK_OPTIONS "${link_options}")
  endif()
  if(NOT WIN32)
    set_property(TARGET epsxmp_faulty PROPERTY LINK_DEPENDS ${seam_dir}/epsxmp_faulty.map)
  endif()
endfunction()

cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL epsxmp_add_faulty_module)
