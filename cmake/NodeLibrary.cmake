# One static library per source directory. Sources are found by glob so that
# adding a file needs no edit here; a directory without sources yet becomes an
# interface library that only carries its dependencies.
set(NODE_WARNINGS -Wall -Wextra)

function(node_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS .)
  endif()
  set(sources)
  foreach(dir ${ARG_DIRS})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_compile_options(${name} PRIVATE ${NODE_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
    # The libraries call each other in a cycle (core and p2p, utils and
    # core); let the linker scan the cycle more than twice.
    set_target_properties(${name} PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
