# Driver code builds twice from one source:
#  - host images: shared objects that the simulated notebook loads (one private copy of globals each);
#  - UEFI images: x86-64 PE32+ EFI boot-service drivers, compiled with clang and linked with lld-link.
#
# add_foundation_library(NAME SOURCES ... [HOST_SOURCES ...] [UEFI_SOURCES ...] [LIBRARIES ...])
#   Library code that driver images carry. Builds a static host library NAME (position independent,
#   driver flags) and remembers the sources for the UEFI images. LIBRARIES are foundation libraries this
#   one needs; a driver that lists NAME carries them too, on both targets.
# add_efi_driver(NAME ENTRY fn SOURCES ... [LIBRARIES ...])
#   A driver: NAME_Code (static, for unit tests), NAME (host image Images/NAME.so) and, when the UEFI
#   toolchain is present, Images/NAME.efi.

set(DRIVER_INCLUDE_DIR ${PROJECT_SOURCE_DIR}/Foundation/Include)
set(DRIVER_COMMON_FLAGS -std=c++20 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -fno-asynchronous-unwind-tables -Wall -Wextra -Werror)
set(IMAGE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/Images)
file(MAKE_DIRECTORY ${IMAGE_OUTPUT_DIR})

include(${CMAKE_CURRENT_LIST_DIR}/UefiToolchain.cmake)
if(DISABLE_UEFI_IMAGES)
  set(BUILD_UEFI_IMAGES OFF)
elseif(UEFI_TOOLCHAIN_MISSING)
  # The build goes on for the host side; the CTest test UefiToolchain fails until the tools are there.
  set(BUILD_UEFI_IMAGES OFF)
  message(WARNING "${UEFI_TOOLCHAIN_MESSAGE} make test fails until then.")
else()
  set(BUILD_UEFI_IMAGES ON)
  message(STATUS "UEFI images: ${UEFI_CLANG} + ${UEFI_LLD_LINK}")
endif()

add_library(DriverHostFlags INTERFACE)
target_include_directories(DriverHostFlags INTERFACE ${DRIVER_INCLUDE_DIR})
target_compile_options(DriverHostFlags INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${DRIVER_COMMON_FLAGS}> -fvisibility=hidden -fvisibility-inlines-hidden)

function(add_foundation_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;HOST_SOURCES;UEFI_SOURCES;LIBRARIES" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SOURCES} ${ARG_HOST_SOURCES})
  set_target_properties(${NAME} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${NAME} PUBLIC DriverHostFlags ${ARG_LIBRARIES})
  set(uefi_sources)
  foreach(src IN LISTS ARG_SOURCES ARG_UEFI_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE)
    list(APPEND uefi_sources ${abs})
  endforeach()
  foreach(lib IN LISTS ARG_LIBRARIES)
    get_property(lib_sources GLOBAL PROPERTY UEFI_SOURCES_${lib})
    list(APPEND uefi_sources ${lib_sources})
  endforeach()
  set_property(GLOBAL PROPERTY UEFI_SOURCES_${NAME} ${uefi_sources})
endfunction()

function(_uefi_compile OUT_OBJECTS IMAGE)
  set(objects)
  foreach(src IN LISTS ARGN)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    string(REGEX REPLACE "[/.]" "_" stem ${rel})
    set(obj ${CMAKE_BINARY_DIR}/Uefi/${IMAGE}/${stem}.obj)
    add_custom_command(
      OUTPUT ${obj}
      COMMAND ${UEFI_CLANG} --target=x86_64-unknown-windows ${DRIVER_COMMON_FLAGS} -O2 -mno-red-zone
              -mno-stack-arg-probe -fno-builtin-memcpy -gdwarf -ffile-prefix-map=${PROJECT_SOURCE_DIR}=.
              -ffile-prefix-map=${CMAKE_BINARY_DIR}=build -I${DRIVER_INCLUDE_DIR} -MD -MF ${obj}.d -c ${src}
              -o ${obj}
      DEPENDS ${src}
      DEPFILE ${obj}.d
      COMMENT "UEFI ${IMAGE}: ${rel}"
      VERBATIM)
    list(APPEND objects ${obj})
  endforeach()
  set(${OUT_OBJECTS} ${objects} PARENT_SCOPE)
endfunction()

function(add_efi_driver NAME)
  cmake_parse_arguments(ARG "" "ENTRY" "SOURCES;LIBRARIES" ${ARGN})
  set(entry_stub ${CMAKE_BINARY_DIR}/Generated/${NAME}Entry.cpp)
  file(WRITE ${entry_stub}.in
    "#include <Uefi/ImageEntryPoint.h>\nEFI_DRIVER_ENTRY_POINT(${ARG_ENTRY})\n")
  configure_file(${entry_stub}.in ${entry_stub} COPYONLY)

  add_library(${NAME}_Code STATIC ${ARG_SOURCES})
  set_target_properties(${NAME}_Code PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${NAME}_Code PUBLIC DriverHostFlags ${ARG_LIBRARIES})
  target_include_directories(${NAME}_Code PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})

  add_library(${NAME} MODULE ${entry_stub})
  target_link_libraries(${NAME} PRIVATE -Wl,--whole-archive ${NAME}_Code -Wl,--no-whole-archive
                        ${ARG_LIBRARIES} DriverIoLibHost DriverRuntime)
  # Every image carries the machine hook, also one that does no I/O itself, so the loader can bind it.
  target_link_options(${NAME} PRIVATE -nostdlib -Wl,--undefined=gHostMachine)
  if(NOT ENABLE_SANITIZERS)
    # A driver image resolves nothing from the host: every service comes through its tables.
    target_link_options(${NAME} PRIVATE -Wl,-z,defs)
  endif()
  set_target_properties(${NAME} PROPERTIES PREFIX "" SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${IMAGE_OUTPUT_DIR})
  set_property(GLOBAL APPEND PROPERTY DRIVER_IMAGES ${NAME})

  if(BUILD_UEFI_IMAGES)
    set(all_sources ${entry_stub})
    foreach(src IN LISTS ARG_SOURCES)
      get_filename_component(abs ${src} ABSOLUTE)
      list(APPEND all_sources ${abs})
    endforeach()
    foreach(lib IN LISTS ARG_LIBRARIES ITEMS DriverIoLibHost DriverRuntime)
      get_property(lib_sources GLOBAL PROPERTY UEFI_SOURCES_${lib})
      list(APPEND all_sources ${lib_sources})
    endforeach()
    # Two libraries may carry the same base library; compile it once.
    list(REMOVE_DUPLICATES all_sources)
    _uefi_compile(objects ${NAME} ${all_sources})
    set(efi ${IMAGE_OUTPUT_DIR}/${NAME}.efi)
    add_custom_command(
      OUTPUT ${efi}
      COMMAND ${UEFI_LLD_LINK} /nologo /machine:x64 /subsystem:efi_boot_service_driver
              /entry:_ModuleEntryPoint /nodefaultlib /debug:dwarf /Brepro /timestamp:0 /out:${efi} ${objects}
      DEPENDS ${objects}
      COMMENT "UEFI image ${NAME}.efi"
      VERBATIM)
    add_custom_target(${NAME}_efi ALL DEPENDS ${efi})
  endif()
endfunction()
