# add_driver_fuzzer(NAME DRIVER <driver> TEST <ctest name> SOURCES ... [LIBRARIES ...] [INCLUDES ...] [CORPUS dir])
# A libFuzzer target (clang, ENABLE_FUZZERS) that links the driver's own sources, compiled with the
# freestanding driver flags and instrumented for coverage, into a host harness. CTest runs it briefly on
# the committed seeds in the calling folder's corpus/; new inputs go to the build tree.
function(add_driver_fuzzer NAME)
  if(NOT (ENABLE_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(ARG "" "DRIVER;TEST;CORPUS" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS corpus)
  endif()
  get_target_property(driver_dir ${ARG_DRIVER}_Code SOURCE_DIR)
  get_target_property(relative_sources ${ARG_DRIVER}_Code SOURCES)
  get_target_property(driver_libraries ${ARG_DRIVER}_Code LINK_LIBRARIES)
  set(driver_sources)
  foreach(src IN LISTS relative_sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${driver_dir})
    list(APPEND driver_sources ${abs})
  endforeach()
  set(carried)
  foreach(lib IN LISTS driver_libraries)
    if(NOT lib STREQUAL "DriverHostFlags")
      list(APPEND carried $<LINK_ONLY:${lib}>)
    endif()
  endforeach()

  set(code ${NAME}DriverCode)
  add_library(${code} STATIC ${driver_sources})
  target_include_directories(${code} PUBLIC ${driver_dir})
  target_compile_options(${code} PRIVATE -fsanitize=fuzzer-no-link,address,undefined -O2)
  # Freestanding options for the driver code only, not for the host harness that links it.
  target_link_libraries(${code} PRIVATE DriverHostFlags INTERFACE ${carried} $<LINK_ONLY:DriverIoLibHost>)

  add_host_fuzzer(${NAME} TEST ${ARG_TEST} CORPUS ${ARG_CORPUS} SOURCES ${ARG_SOURCES} LIBRARIES ${code}
                  ${ARG_LIBRARIES} INCLUDES ${ARG_INCLUDES})
endfunction()

# add_host_fuzzer(NAME TEST <ctest name> SOURCES ... [LIBRARIES ...] [INCLUDES ...])
# A libFuzzer target (clang, ENABLE_FUZZERS) of host code: SOURCES are compiled into it, instrumented for
# coverage, and CTest runs it briefly on the committed seeds in the calling folder's corpus/.
function(add_host_fuzzer NAME)
  if(NOT (ENABLE_FUZZERS AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    return()
  endif()
  cmake_parse_arguments(ARG "" "TEST;CORPUS" "SOURCES;LIBRARIES;INCLUDES" ${ARGN})
  if(NOT ARG_CORPUS)
    set(ARG_CORPUS corpus)
  endif()
  add_executable(${NAME} ${ARG_SOURCES})
  target_include_directories(${NAME} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${ARG_INCLUDES})
  # -O2 over the build's -O1: a target runs its code millions of times, the sanitizer checks are the same
  # and reports still name inlined frames. Coverage leaves out the libraries in FuzzCoverageIgnore.txt.
  target_compile_options(${NAME} PRIVATE -Wall -Wextra -Werror -fsanitize=fuzzer,address,undefined -O2
                         -fsanitize-coverage-ignorelist=${PROJECT_SOURCE_DIR}/cmake/FuzzCoverageIgnore.txt)
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${NAME} PRIVATE ${ARG_LIBRARIES})

  set(work_corpus ${CMAKE_CURRENT_BINARY_DIR}/${NAME}-corpus)
  file(MAKE_DIRECTORY ${work_corpus})
  add_test(NAME ${ARG_TEST}
           COMMAND ${NAME} -runs=20000 -max_total_time=20 ${work_corpus} ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_CORPUS})
endfunction()
