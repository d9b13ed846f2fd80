# The payload files of the deployment's table (deploy/deployment_layout.h),
# read as text, for the builds of the sample payload and of the setups:
#   PLUGINDEPLOY_PAYLOAD_FILES      the names, in the table's order
#   PLUGINDEPLOY_PAYLOAD_IDS        their ids, in the same order
#   PLUGINDEPLOY_PAYLOAD_FILE_<ID>  the name of the file of that id (LIBRARY)
#   PLUGINDEPLOY_DEPLOYMENT_LAYOUT  the table and its reader, on which
#                                   whatever takes names from it depends
# A change to the table configures the build anew.
set(table ${CMAKE_SOURCE_DIR}/deploy/deployment_layout.h)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
file(STRINGS ${table} entries REGEX "^DEPLOYMENT_FILE\\(")
set(PLUGINDEPLOY_PAYLOAD_FILES "")
set(PLUGINDEPLOY_PAYLOAD_IDS "")
foreach(entry IN LISTS entries)
  if(NOT entry MATCHES "^DEPLOYMENT_FILE\\(([A-Z0-9_]+), \"([^\"]+)\", [A-Z0-9_]+\\)$")
    message(FATAL_ERROR "${table}: cannot read ${entry}")
  endif()
  list(APPEND PLUGINDEPLOY_PAYLOAD_FILES ${CMAKE_MATCH_2})
  list(APPEND PLUGINDEPLOY_PAYLOAD_IDS ${CMAKE_MATCH_1})
  set(PLUGINDEPLOY_PAYLOAD_FILE_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
endforeach()
set(PLUGINDEPLOY_DEPLOYMENT_LAYOUT ${table}
    ${CMAKE_SOURCE_DIR}/python/plugindeploy/layout.py)
