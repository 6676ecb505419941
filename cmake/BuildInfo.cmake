# Stamps the build time and source revision into build_info.h on every build.
# A source tree that is not a git checkout gets a commit of forty zeros.
add_custom_target(build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${CMAKE_BINARY_DIR}/build_info.h
          -P ${CMAKE_SOURCE_DIR}/cmake/WriteBuildInfo.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/build_info.h
  COMMENT "Stamping build time and commit")
