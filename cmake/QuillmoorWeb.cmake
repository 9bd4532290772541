# The web client's tests, run by CTest beside the daemon's (label "web"): the unit tests of
# its library, and the end-to-end tests that drive Debian's chromium against the daemon built
# here. They are registered only when the client's modules are installed (scripts/bootstrap),
# so a build without them still configures and tests the daemon.
set(QM_WEB_DIR ${PROJECT_SOURCE_DIR}/web)
find_program(QM_NPX npx)
if(QM_NPX AND EXISTS ${QM_WEB_DIR}/node_modules/.bin/vitest)
  add_test(NAME web_unit
    COMMAND ${QM_NPX} --no-install vitest run --config vitest.config.ts
    WORKING_DIRECTORY ${QM_WEB_DIR})
  set_tests_properties(web_unit PROPERTIES LABELS web TIMEOUT 300)
  add_test(NAME web_e2e
    COMMAND ${QM_NPX} --no-install vitest run --config vitest.e2e.config.ts
    WORKING_DIRECTORY ${QM_WEB_DIR})
  set_tests_properties(web_e2e PROPERTIES
    LABELS web
    TIMEOUT 900
    ENVIRONMENT "QM_QUILLMOOR=$<TARGET_FILE:quillmoor>;QM_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts")
else()
  message(STATUS "web client modules not installed (scripts/bootstrap): web tests not registered")
endif()
