# The sync pass and the run assembly.
list(APPEND BC_SYNC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/engine.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pass_prepare.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pass_local.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pass_cloud.cpp
  ${CMAKE_CURRENT_LIST_DIR}/runner.cpp)
list(APPEND BC_SYNC_DEPS bc_auth bc_client bc_config bc_download bc_upload bc_state bc_platform
  bc_base)
