# Support steps of the sync pass: local move detection, queued local deletes, recovery of stale
# state and conflict clean-up.
list(APPEND BC_SYNC_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/moves.cpp
  ${CMAKE_CURRENT_LIST_DIR}/queued_deletes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recovery.cpp)
list(APPEND BC_SYNC_DEPS bc_config bc_state bc_platform bc_base)
