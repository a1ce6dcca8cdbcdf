# The support web service's base address, fixed at build time; only https is
# accepted. Without a setting it is a name under the reserved .invalid domain,
# which never resolves: a build nobody configured cannot post users' messages,
# addresses and archives to a host nobody here controls. A release build names
# the real service with -DVANTREL_SUPPORT_BASE=https://...
set(VANTREL_SUPPORT_PLACEHOLDER "https://support.vantrel.invalid")

# Earlier builds defaulted to a real-looking host that nobody checked. CMake
# keeps a cached value over a new default, so a build folder configured back
# then would go on carrying it: such a cache takes the placeholder instead.
# Only such a cache: VANTREL_SUPPORT_BASE_DEFAULT marks a cache configured
# since the placeholder came, where any value is the user's, and a value given
# on this run's command line is the user's too (CMake then gives the entry its
# own help text). A fresh folder holds no older cache at all.
set(_vantrel_old_support_defaults "https://support.vantrel.app" "https://support.vantrel.app/")
get_property(_vantrel_support_help CACHE VANTREL_SUPPORT_BASE PROPERTY HELPSTRING)
if(DEFINED CACHE{VANTREL_SUPPORT_BASE}
    AND DEFINED CACHE{CMAKE_CACHE_MAJOR_VERSION}
    AND NOT DEFINED CACHE{VANTREL_SUPPORT_BASE_DEFAULT}
    AND NOT _vantrel_support_help STREQUAL "No help, variable specified on the command line."
    AND VANTREL_SUPPORT_BASE IN_LIST _vantrel_old_support_defaults)
  message(NOTICE "VANTREL_SUPPORT_BASE held the old unchecked default "
    "'${VANTREL_SUPPORT_BASE}'; it is now the placeholder ${VANTREL_SUPPORT_PLACEHOLDER}")
  set_property(CACHE VANTREL_SUPPORT_BASE PROPERTY VALUE "${VANTREL_SUPPORT_PLACEHOLDER}")
endif()
set(VANTREL_SUPPORT_BASE_DEFAULT "${VANTREL_SUPPORT_PLACEHOLDER}" CACHE INTERNAL
  "The default this build folder's support address was given")

set(VANTREL_SUPPORT_BASE "${VANTREL_SUPPORT_PLACEHOLDER}" CACHE STRING
  "Base address of the support web service (https only)")
if(NOT VANTREL_SUPPORT_BASE MATCHES "^https://")
  message(FATAL_ERROR "VANTREL_SUPPORT_BASE must start with https:// (got '${VANTREL_SUPPORT_BASE}')")
endif()
if(VANTREL_SUPPORT_BASE STREQUAL VANTREL_SUPPORT_PLACEHOLDER)
  message(STATUS "Support address: placeholder ${VANTREL_SUPPORT_BASE} (support messages cannot be "
    "sent; set -DVANTREL_SUPPORT_BASE=https://... for a release)")
endif()
