#include "mpeg/mpeg.h"

std::int64_t id3v2_tag_length(const unsigned char*, std::int64_t) { return 0; }
