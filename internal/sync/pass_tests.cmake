# Tests of the sync pass and the run assembly.
bc_test(sync_runner_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/runner_test.cpp
  DEPS bc_sync bc_state bc_fakeservice_harness
  FAKE_SERVICE)
if(NOT WIN32)
  bc_test(sync_pass_test
    SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pass_test.cpp
    DEPS bc_syncworld
    HOST_ONLY)
endif()
bc_test(sync_pass_fakes_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/pass_fakes_test.cpp
  DEPS bc_sync bc_state bc_config bc_upload bc_download)
