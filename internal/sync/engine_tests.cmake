# Tests of the engine half of the sync package.
bc_test(sync_progress_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/progress_test.cpp
  DEPS bc_sync)
bc_test(sync_path_rules_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/path_rules_test.cpp
  DEPS bc_sync)
