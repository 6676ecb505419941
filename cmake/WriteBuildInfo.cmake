# Writes build_info.h with the build time and the source revision. Only a
# source tree that is itself a git checkout (or worktree) names a commit: a
# tarball unpacked inside some other repository must not take that one's
# HEAD, so anything else gets forty zeros.
execute_process(COMMAND date "+%Y%m%d %H:%M:%S %Z"
  OUTPUT_VARIABLE build_time OUTPUT_STRIP_TRAILING_WHITESPACE)
set(commit "")
if(EXISTS ${SOURCE_DIR}/.git)
  execute_process(COMMAND git -C ${SOURCE_DIR} rev-parse HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE git_result ERROR_QUIET)
  if(NOT git_result EQUAL 0)
    set(commit "")
  endif()
endif()
if(NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "0000000000000000000000000000000000000000")
endif()
set(text "#pragma once\n#define NODE_BUILD_TIME \"${build_time}\"\n#define NODE_BUILD_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
# The time changes on every build; rewrite only when the commit changed or the
# file is missing, so that a rebuild does not recompile the banner each time.
# The time is therefore that of the first build of a commit.
if(NOT old MATCHES "NODE_BUILD_COMMIT \"${commit}\"")
  file(WRITE ${OUTPUT} "${text}")
endif()
