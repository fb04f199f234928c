// Files read at once: a whole file into memory, and the owning FILE* type
// every part of the server closes its files through.
// Thread: any (no shared state).
#pragma once

#include <cstdio>
#include <string>

#include "tools/unique_handle.h"

// A FILE* closed with its owner.
using FilePtr = UniqueHandle<FILE, std::fclose>;

// Appends the file's bytes to `text`. False when it cannot be opened or read
// (a directory opens but cannot be read), with errno from the failing call.
bool ReadWholeFile(const std::string& path, std::string* text);
