# frame_embed_assets(<target> DIRECTORY <dir> NAMESPACE <ns> FUNCTION <name>)
# A static library that defines `frame::EmbeddedAssets <ns>::<name>()`: every file below <dir>,
# compressed at build time by the host tool frame-embed-assets and kept in read-only data.
function(frame_embed_assets target)
  cmake_parse_arguments(E "" "DIRECTORY;NAMESPACE;FUNCTION" "" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${E_DIRECTORY}/*")
  set(cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(bin ${CMAKE_CURRENT_BINARY_DIR}/${target}.bin)
  add_custom_command(
    OUTPUT ${cpp} ${bin}
    COMMAND frame-embed-assets ${E_DIRECTORY} ${cpp} ${bin} ${E_NAMESPACE} ${E_FUNCTION}
    DEPENDS frame-embed-assets ${files}
    COMMENT "Embedding the assets of ${E_DIRECTORY}"
    VERBATIM)
  # The object pulls in the blob with .incbin: rebuild it whenever the blob changes.
  set_source_files_properties(${cpp} PROPERTIES OBJECT_DEPENDS ${bin})
  add_library(${target} STATIC ${cpp})
  target_link_libraries(${target} PUBLIC noreth_frame)
endfunction()
