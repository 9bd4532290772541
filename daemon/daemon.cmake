# The process files that stand directly in daemon/ (everything but main.cpp), as the library
# qm_daemon, and their tests.
qm_library(NAME daemon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/logfile.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options.cpp
  DEPS
    qm_base
    qm_store
)

qm_test(NAME daemon
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/logfile_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/options_test.cpp
  DEPS qm_daemon
)
