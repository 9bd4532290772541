# qm_embed_files(TARGET <library> DIR <folder> PREFIX <name prefix> NAMESPACE <c++ namespace>
#                FUNCTION <c++ function>)
#   Builds the static library <library> from a generated source that carries every file under
#   <folder> (when it exists) as bytes. The function, declared by the caller, returns
#   std::span<const qm::server::EmbeddedFile>; each file is named <prefix><path below folder>.
#   The file list is taken at configure time and checked again at every build, so a folder
#   that appears, or files added to it, are picked up by the next build.
function(qm_embed_files)
  cmake_parse_arguments(ARG "" "TARGET;DIR;PREFIX;NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files LIST_DIRECTORIES false CONFIGURE_DEPENDS
       RELATIVE ${ARG_DIR} ${ARG_DIR}/*)
  list(SORT files)
  set(list_file ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.files)
  list(JOIN files "\n" content)
  file(CONFIGURE OUTPUT ${list_file} CONTENT "${content}\n")
  set(deps ${files})
  list(TRANSFORM deps PREPEND ${ARG_DIR}/)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND qm_embedgen ${out} ${ARG_NAMESPACE} ${ARG_FUNCTION} ${ARG_DIR} "${ARG_PREFIX}"
            ${list_file}
    DEPENDS qm_embedgen ${list_file} ${deps}
    COMMENT "Embedding ${ARG_DIR}"
    VERBATIM)
  add_library(${ARG_TARGET} STATIC ${out})
  target_link_libraries(${ARG_TARGET} PUBLIC qm_server)
endfunction()
