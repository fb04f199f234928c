/*
 * Joins program name, version and commit, leaving out the git part without a commit.
 */
#include "server/version.h"

#include "workshop_version.h"

std::string VersionText(const char* program) {
  std::string text = std::string(program) + " " + WORKSHOP_VERSION;
  const std::string commit = WORKSHOP_GIT_COMMIT;
  if (!commit.empty()) text += " (git " + commit + ")";
  return text;
}
