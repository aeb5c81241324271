# Writes and reads 100,000 file states through the state store; prints rows per second.
bc_executable(state_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/state_bench.cpp
  DEPS bc_state)
