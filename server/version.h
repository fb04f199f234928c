// The version text both executables print for --version: the project's
// version and, when the build came from a git checkout, its commit.
// Thread: any.
#pragma once

#include <string>

// "<program> <version>" or "<program> <version> (git <commit>)".
std::string VersionText(const char* program);
