# mirevane_embed_text(<output.cpp> <namespace> <symbol> <input file>)
# Generates a translation unit that defines
#   extern const std::string_view <namespace>::<symbol>;
# holding the file's bytes exactly, regenerated whenever the file changes.
function(mirevane_embed_text output namespace symbol input)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output}
            -DNAMESPACE=${namespace} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    DEPENDS ${input} ${PROJECT_SOURCE_DIR}/cmake/embed_text.cmake
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()
