# Writes the version header at build time, so the git commit it names is the
# one the binaries were built from. The file is rewritten only when its text
# changes, so an unchanged commit rebuilds nothing.
# In: VERSION, SOURCE_DIR, OUTPUT.
set(commit "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                  OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE result ERROR_QUIET)
  if(NOT result EQUAL 0)
    set(commit "")
  endif()
endif()
set(text "// Generated at build time; do not edit.\n#pragma once\n\n")
string(APPEND text "#define WORKSHOP_VERSION \"${VERSION}\"\n")
string(APPEND text "// Empty when the sources were not a git checkout.\n")
string(APPEND text "#define WORKSHOP_GIT_COMMIT \"${commit}\"\n")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
