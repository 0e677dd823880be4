// The feeds as the station's stream drives them, inside pacing (the feeds
// themselves: pacing.h).
#pragma once

#include <string>

// Whether any feed was started.
bool feeding();
// The station's track begins (its source's path, numbered number), it has
// sent sent_ms of it, it has ended.
void feeds_track_begins(const std::string& path, int number);
void feeds_follow(double sent_ms);
void feeds_track_ends();
