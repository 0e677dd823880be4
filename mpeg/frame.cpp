#include "mpeg/mpeg.h"

FrameHeader frame_header;
int frame_kbps;

const unsigned char* find_frame(const unsigned char*, std::int64_t, int* length) {
  *length = -1;
  return nullptr;
}

int frame_length(const FrameHeader&) { return 1; }
