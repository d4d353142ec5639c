# tembrel_add_man_page(NAME SECTION): builds NAME.SECTION from NAME.SECTION.scd
# in the calling folder with scdoc into build/man/manSECTION (a MANPATH entry),
# installs it, and lists it for the test that renders every page (the PAGES
# property of the target tembrel_man_pages).
find_program(SCDOC scdoc REQUIRED)
if(NOT TARGET tembrel_man_pages)
  add_custom_target(tembrel_man_pages ALL)
endif()

function(tembrel_add_man_page name section)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${name}.${section}.scd)
  set(dir ${PROJECT_BINARY_DIR}/man/man${section})
  set(page ${dir}/${name}.${section})
  add_custom_command(
    OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND sh -c "\"$0\" < \"$1\" > \"$2\"" ${SCDOC} ${source} ${page}
    DEPENDS ${source}
    COMMENT "Writing the manual page ${name}(${section})"
    VERBATIM)
  add_custom_target(man_${name}_${section} DEPENDS ${page})
  add_dependencies(tembrel_man_pages man_${name}_${section})
  set_property(TARGET tembrel_man_pages APPEND PROPERTY PAGES ${page})
  install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
