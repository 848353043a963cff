# The TLS client trusts only roots compiled into the program. They come from the Mozilla set that
# Debian's ca-certificates package installs. /etc/ssl/certs is not used: an administrator may have
# added roots there, and that would make it the operating system's store again.
set(VORLEN_ROOTS_DIR /usr/share/ca-certificates/mozilla)
file(GLOB VORLEN_ROOT_FILES CONFIGURE_DEPENDS ${VORLEN_ROOTS_DIR}/*.crt)
if(NOT VORLEN_ROOT_FILES)
  message(FATAL_ERROR "No root certificates in ${VORLEN_ROOTS_DIR}: install the Debian package "
                      "ca-certificates (scripts/install-deps.sh does it).")
endif()
set(VORLEN_ROOTS_SOURCE ${CMAKE_BINARY_DIR}/generated/built_in_roots.cpp)
add_custom_command(
  OUTPUT ${VORLEN_ROOTS_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DROOTS_DIR=${VORLEN_ROOTS_DIR} -DOUTPUT=${VORLEN_ROOTS_SOURCE}
          -P ${CMAKE_SOURCE_DIR}/cmake/generate_built_in_roots.cmake
  DEPENDS ${VORLEN_ROOT_FILES} ${CMAKE_SOURCE_DIR}/cmake/generate_built_in_roots.cmake
  COMMENT "Compiling in the root certificates of ${VORLEN_ROOTS_DIR}"
  VERBATIM)
target_sources(vorlen_net PRIVATE ${VORLEN_ROOTS_SOURCE})
