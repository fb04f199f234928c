// The server's log sink: stamps each line with the local time, queues it for
// the day's log file and echoes it on standard output.
// Thread: any (the queue append takes the writer's lock).
#pragma once

// Content kept from a line before it is stamped.
constexpr int kMaxStampedContent = 480;

// LogSink of the server; the context is the IFileWriter the lines are
// queued with (none: only the echo).
void ServerLogSink(void* context, const char* line);
// Log lines the writer's queue refused and no report has counted yet; the
// next line the queue takes is followed by an ERROR line with the count.
unsigned long long LostLogLines();
