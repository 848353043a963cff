# Compiles a committed file into a layer: vorlen_embed_file(<target> <file> <function>) adds to
# <target> a generated source that defines
#
#     namespace vorlen::embedded { std::string_view <function>(); }
#
# returning the file's bytes exactly (no terminating NUL counted). The user declares that function
# itself. The source is regenerated whenever the file changes. <file> is relative to the source
# directory, or an absolute path (a file installed on the system, such as a font).
function(vorlen_embed_file target file function)
  if(IS_ABSOLUTE ${file})
    set(input ${file})
  else()
    set(input ${CMAKE_SOURCE_DIR}/${file})
  endif()
  if(NOT EXISTS ${input})
    message(FATAL_ERROR "vorlen_embed_file: ${input} does not exist")
  endif()
  set(output ${CMAKE_BINARY_DIR}/generated/embedded_${function}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DNAME=${file} -DFUNCTION=${function}
            -DOUTPUT=${output} -P ${CMAKE_SOURCE_DIR}/cmake/generate_embedded_file.cmake
    DEPENDS ${input} ${CMAKE_SOURCE_DIR}/cmake/generate_embedded_file.cmake
    COMMENT "Compiling in ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
