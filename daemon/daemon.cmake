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
  DEPS qm_daemon qm_testing
)

# The process host and the web-server host.
target_sources(qm_daemon PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/audiorecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/configlock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/diagmodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/instance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/quillname_glue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/radiomodes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rigadapter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/selfupdate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tailscale.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/webserver.cpp
)
target_link_libraries(qm_daemon PUBLIC qm_auth qm_cat qm_civ qm_icom qm_link qm_quillname qm_report
                                        qm_rigctld qm_server qm_state qm_transport qm_update
                                        PkgConfig::LIBARCHIVE OpenSSL::Crypto)
# The build's identity, for the version text: written at every build (the revision follows the
# checkout) from the project's one version number.
set(qm_buildinfo ${CMAKE_CURRENT_BINARY_DIR}/buildinfo.cpp)
add_custom_target(qm_buildinfo_gen
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT=${qm_buildinfo}
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/QuillmoorBuildInfo.cmake
  BYPRODUCTS ${qm_buildinfo}
  COMMENT "Build identity"
  VERBATIM)
target_sources(qm_daemon PRIVATE ${qm_buildinfo})
set_source_files_properties(${qm_buildinfo} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
add_dependencies(qm_daemon qm_buildinfo_gen)

# The web client's files (web/dist, once built) compiled into the executable.
include(QuillmoorEmbed)
qm_embed_files(TARGET qm_webdist
  DIR ${PROJECT_SOURCE_DIR}/web/dist
  PREFIX "dist/"
  NAMESPACE qm::server
  FUNCTION WebBundle)

add_executable(quillmoor ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quillmoor PRIVATE qm_daemon qm_webdist)
# At the top of the build folder, where scripts/run starts it.
set_target_properties(quillmoor PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})

qm_test(NAME daemon_host
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/audiorecord_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/diagmodes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/host_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/instance_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quillname_glue_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/radiomodes_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/rigadapter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/selfupdate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tailscale_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tls_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/webserver_test.cpp
  DEPS qm_daemon qm_store qm_base_testing qm_testing OpenSSL::SSL
)
# The process tests run the real executable.
add_dependencies(qm_daemon_host_test quillmoor)
target_compile_definitions(qm_daemon_host_test PRIVATE
  QM_QUILLMOOR_EXE="$<TARGET_FILE:quillmoor>")
