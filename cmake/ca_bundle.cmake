# The CA bundle that "override-os-certs" trusts is carried inside the agent: the build machine's
# trusted roots (Debian's ca-certificates) become a source file of pd_net at configure time.
set(PD_CA_BUNDLE_FILE /etc/ssl/certs/ca-certificates.crt CACHE FILEPATH
    "PEM bundle of CA certificates built into the agent")
if(NOT EXISTS ${PD_CA_BUNDLE_FILE})
  message(FATAL_ERROR "CA bundle ${PD_CA_BUNDLE_FILE} not found: install the ca-certificates "
                      "package (scripts/install-deps.sh) or set PD_CA_BUNDLE_FILE")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PD_CA_BUNDLE_FILE})
file(READ ${PD_CA_BUNDLE_FILE} PD_CA_BUNDLE_PEM)
if(NOT PD_CA_BUNDLE_PEM MATCHES "-----BEGIN CERTIFICATE-----")
  message(FATAL_ERROR "CA bundle ${PD_CA_BUNDLE_FILE} holds no PEM certificate")
endif()
if(PD_CA_BUNDLE_PEM MATCHES "\\)pd_ca_bundle\"")
  message(FATAL_ERROR "CA bundle ${PD_CA_BUNDLE_FILE} contains the literal's delimiter")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ca_bundle.cc.in ${CMAKE_BINARY_DIR}/generated/ca_bundle.cc
               @ONLY)
target_sources(pd_net PRIVATE ${CMAKE_BINARY_DIR}/generated/ca_bundle.cc)
