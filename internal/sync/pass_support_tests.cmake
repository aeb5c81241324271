# Tests of the support steps of the sync pass.
bc_test(sync_moves_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/moves_test.cpp
  DEPS bc_sync bc_config)
bc_test(sync_queued_deletes_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/queued_deletes_test.cpp
  DEPS bc_sync bc_config)
bc_test(sync_recovery_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_test.cpp
  DEPS bc_sync bc_config)
# The world fixture: local tree, the fake service in process, the store; host only.
if(NOT WIN32)
  bc_library(bc_syncworld
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/testworld/world.cpp
    DEPS bc_sync bc_fakeservice bc_config bc_upload bc_download bc_auth bc_state bc_platform bc_base)
  bc_test(sync_pass_support_world_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pass_support_world_test.cpp
    DEPS bc_syncworld
    HOST_ONLY)
endif()
