# The CA bundle that "override-os-certs" trusts is carried inside the agent: the distribution's
# Mozilla set of trusted roots (Debian's ca-certificates package) becomes a source file of pd_net at
# configure time. Not /etc/ssl/certs, which also holds any local CA the build machine's owner added.
set(PD_CA_BUNDLE_DIR /usr/share/ca-certificates/mozilla CACHE PATH
    "Directory of the PEM CA certificates (*.crt) built into the agent")
file(GLOB PD_CA_BUNDLE_FILES CONFIGURE_DEPENDS ${PD_CA_BUNDLE_DIR}/*.crt)
if(NOT PD_CA_BUNDLE_FILES)
  message(FATAL_ERROR "no CA certificates in ${PD_CA_BUNDLE_DIR}: install the ca-certificates "
                      "package (scripts/install-deps.sh) or set PD_CA_BUNDLE_DIR")
endif()
list(SORT PD_CA_BUNDLE_FILES)
set(PD_CA_BUNDLE_PEM "")
foreach(cert IN LISTS PD_CA_BUNDLE_FILES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${cert})
  file(READ ${cert} pem)
  if(NOT pem MATCHES "-----BEGIN CERTIFICATE-----")
    message(FATAL_ERROR "CA certificate ${cert} holds no PEM certificate")
  endif()
  if(NOT pem MATCHES "\n$")
    string(APPEND pem "\n")
  endif()
  string(APPEND PD_CA_BUNDLE_PEM "${pem}")
endforeach()
if(PD_CA_BUNDLE_PEM MATCHES "\\)pd_ca_bundle\"")
  message(FATAL_ERROR "CA certificates in ${PD_CA_BUNDLE_DIR} contain the literal's delimiter")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/ca_bundle.cc.in ${CMAKE_BINARY_DIR}/generated/ca_bundle.cc
               @ONLY)
target_sources(pd_net PRIVATE ${CMAKE_BINARY_DIR}/generated/ca_bundle.cc)
