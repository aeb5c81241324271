# Tests of the sync pass and the run assembly.
bc_test(sync_runner_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runner_test.cpp
  DEPS bc_sync bc_state bc_fakeservice_harness
  FAKE_SERVICE)
