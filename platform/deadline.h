// Monotonic deadlines for the real platform's sleeps (posix.cpp,
// terminal.cpp): an absolute time, so that a signal or an early wake-up
// cannot make a sleep shorter or longer.
#pragma once

#include <ctime>

// CLOCK_MONOTONIC's reading ms from now.
timespec deadline_after_ms(int ms);
// What is left until deadline, or a negative tv_sec once it has passed.
timespec time_left(const timespec& deadline);
