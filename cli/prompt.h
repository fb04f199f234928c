// The interactive prompt of workshop-cli: libedit's line editing and
// history, with every line from the console (replies and EVENT lines)
// printed above the prompt as it arrives, also while the user types.
// Thread: the one that reads standard input.
#pragma once

class CConsoleLink;

// Runs until Ctrl+D, `quit` or `exit` (0) or until the server closes (2).
// The history lives in $HOME/.workshop_cli_history.
int RunPrompt(CConsoleLink* link, const char* prompt);
