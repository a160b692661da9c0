# Writes OUT with the source revision of SRC. Run at every build so that the
# revision an agent reports is the one it was built from; the file is only
# replaced when the revision changed, so an unchanged tree rebuilds nothing.
execute_process(COMMAND git -C ${SRC} rev-parse --short HEAD
  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git -C ${SRC} status --porcelain --untracked-files=no
  OUTPUT_VARIABLE dirty OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(rev STREQUAL "")
  set(rev "unknown")
elseif(NOT dirty STREQUAL "")
  string(APPEND rev "-dirty")
endif()
file(WRITE ${OUT}.tmp "namespace agent::http {\nconst char* CommitNo() { return \"${rev}\"; }\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
