# The service-facing half of the sync package: remote entries, paths, the reply reader, listing
# pages, the lister and the remote file operations.
list(APPEND BC_SYNC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/remote_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/path.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reply_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_lister.cpp
  ${CMAKE_CURRENT_LIST_DIR}/http_file_ops.cpp)
list(APPEND BC_SYNC_DEPS bc_auth bc_state bc_platform bc_json bc_base)
