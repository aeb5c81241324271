# Tests of the engine half of the sync package.
bc_test(sync_progress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.cpp
  DEPS bc_sync)
bc_test(sync_path_rules_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/path_rules_test.cpp
  DEPS bc_sync)
bc_test(sync_pool_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pool_test.cpp
  DEPS bc_sync)
bc_test(sync_scan_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/scan_test.cpp
  DEPS bc_sync)
bc_test(sync_transfers_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/transfers_test.cpp
  DEPS bc_sync bc_config)
