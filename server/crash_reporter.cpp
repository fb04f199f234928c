/*
 * Creates the reporter on the heap; the caller owns it until Uninstall.
 */
#include "server/crash_reporter.h"

CCrashReporter* CCrashReporter::Install() { return new CCrashReporter(); }

// A null reporter is a no-op.
void CCrashReporter::Uninstall(CCrashReporter* reporter) { delete reporter; }
