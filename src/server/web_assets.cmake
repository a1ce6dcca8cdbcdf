# Carries a built web client (a folder of files) into the program: a
# generated C++ file pulls each file in with .incbin and defines a function
# returning the table of {path, bytes}, sorted bytewise by path. Without an
# index.html the table is empty, so a build without the web client still
# succeeds and the server's root says how to build it.
#
# vantrel_web_assets(<target> <dist folder> <function name> <output stem>)

function(vantrel_web_assets target dist function stem)
  set(script ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/web_assets_gen.cmake)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${dist}/*")
  list(SORT files)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp)
  set(listing ${CMAKE_CURRENT_BINARY_DIR}/${stem}.list)
  # Rewritten only when the set of files changes, so deleting a file reruns
  # the generator even though no remaining input is newer.
  file(CONFIGURE OUTPUT ${listing} CONTENT "${files}\n")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DDIST=${dist} -DLISTING=${listing} -DOUT=${out}
            -DFUNCTION=${function} -P ${script}
    DEPENDS ${files} ${listing} ${script}
    COMMENT "Carrying the web client files from ${dist}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
