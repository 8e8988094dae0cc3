# The toolchain of the UEFI images: UEFI_CLANG (clang++) and UEFI_LLD_LINK (lld-link). Included by
# EfiImages.cmake, which leaves UEFI_TOOLCHAIN_MISSING empty when both are found.
#
# Run as a script (cmake -P) it fails naming what is missing. `make test` runs it that way (CTest test
# UefiToolchain), so a machine without the toolchain fails the tests instead of quietly building no UEFI
# images, and with them no check that driver code includes no host header. The *_NAMES variables let a
# test ask for names that do not exist.
if(NOT DEFINED UEFI_CLANG_NAMES)
  set(UEFI_CLANG_NAMES clang++ clang++-14)
endif()
if(NOT DEFINED UEFI_LLD_LINK_NAMES)
  set(UEFI_LLD_LINK_NAMES lld-link lld-link-14)
endif()
find_program(UEFI_CLANG NAMES ${UEFI_CLANG_NAMES})
find_program(UEFI_LLD_LINK NAMES ${UEFI_LLD_LINK_NAMES})

set(UEFI_TOOLCHAIN_MISSING)
if(NOT UEFI_CLANG)
  list(APPEND UEFI_TOOLCHAIN_MISSING "clang++ (Debian package clang)")
endif()
if(NOT UEFI_LLD_LINK)
  list(APPEND UEFI_TOOLCHAIN_MISSING "lld-link (Debian package lld)")
endif()
if(UEFI_TOOLCHAIN_MISSING)
  list(JOIN UEFI_TOOLCHAIN_MISSING " and " missing)
  string(CONCAT UEFI_TOOLCHAIN_MESSAGE "the UEFI images cannot be built: ${missing} not found. Without them "
         "neither the PE32+ images nor the check that driver code includes no host header are built. Install "
         "them (make deps), or configure with -DDISABLE_UEFI_IMAGES=ON to leave the UEFI images out on purpose.")
  if(CMAKE_SCRIPT_MODE_FILE)
    message(FATAL_ERROR "${UEFI_TOOLCHAIN_MESSAGE}")
  endif()
endif()
