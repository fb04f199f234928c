// The password for --user: from WORKSHOP_CLI_PASSWORD, else asked on the
// controlling terminal without echo (standard input may be the commands).
// Thread: the main thread.
#pragma once

#include <string>

// false with `*error` set when there is neither the variable nor a
// terminal, or the input ended.
bool ReadPassword(const std::string& user, std::string* password, std::string* error);
