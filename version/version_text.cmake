# Writes OUTPUT, the definition of kvst::versionText(): VERSION, then " (git REVISION)" when
# SOURCE_DIR is the top of a git checkout (a "-dirty" revision has uncommitted changes), else
# FALLBACK_REVISION when one is given. No git, or a folder that is no checkout of its own (a copy
# inside another checkout), gives the version alone; nothing here fails the build.
set(revision "")
find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" rev-parse --show-toplevel
                  OUTPUT_VARIABLE top RESULT_VARIABLE failed ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT failed)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
    if(top STREQUAL source)
      # --exclude=* leaves tags out: the text is the commit id whatever tags exist.
      execute_process(COMMAND "${GIT_PROGRAM}" -C "${SOURCE_DIR}" describe --always --dirty --abbrev=12 --exclude=*
                      OUTPUT_VARIABLE revision RESULT_VARIABLE failed ERROR_QUIET
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(failed)
        set(revision "")
      endif()
    endif()
  endif()
endif()
# The fallback comes from a cache variable: anything but a revision-like word is passed over, so
# that it cannot break the generated source.
if(NOT FALLBACK_REVISION MATCHES "^[0-9A-Za-z._+-]*$")
  set(FALLBACK_REVISION "")
endif()
if(revision STREQUAL "" AND NOT FALLBACK_REVISION STREQUAL "")
  set(revision "${FALLBACK_REVISION}")
endif()
set(text "${VERSION}")
if(NOT revision STREQUAL "")
  string(APPEND text " (git ${revision})")
endif()
set(content "// Generated at build time; see version/version_text.cmake.
#include \"version/version.h\"

const char* kvst::versionText() {
    return \"${text}\";
}
")
set(old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
