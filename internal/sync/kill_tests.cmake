# A sync pass killed part way and run again converges without losing content: drives the
# built command-line program as a child process against the in-process fake service.
if(NOT WIN32)
  bc_test(sync_kill_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/kill_test.cpp
    DEPS bc_sync bc_fakeservice_harness bc_base HOST_ONLY TIMEOUT 300)
  if(TARGET sync_kill_test)
    target_compile_definitions(sync_kill_test PRIVATE BC_CLI_PATH="$<TARGET_FILE:brindlecove-client>")
    add_dependencies(sync_kill_test brindlecove-client)
  endif()
endif()
