#include "pacing/pacing.h"

int buffer_ms = 250;
double lead_ms = 0;
std::int64_t bytes_sent = 0;

void restart_pace_clock() {}

int stream_track(int) { return 0; }
