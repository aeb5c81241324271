# The engine half of the sync package: progress, transfer pools, transfers and bookkeeping, path
# rules and the local scan.
list(APPEND BC_SYNC_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/progress.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/pool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/fingerprint.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/path_rules.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/conflict.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/transfers.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/download.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scan.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scan_posix.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/scan_windows.cpp)
list(APPEND BC_SYNC_DEPS bc_base bc_platform bc_state bc_pathidentity bc_download bc_upload)
