// The loudness readers and writers over arbitrary bytes, as the first byte
// chooses: an APE tag's items; the ID3v2, Vorbis comment and MP4 walks with
// the loudness fields wanted (the same title as without); a gain from the
// fields found; a Layer III frame and an Opus first page gained. No read or
// write may leave the bytes or the room given.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "loudness/loudness.h"
#include "mpeg/mpeg.h"
#include "ogg/ogg_audio.h"
#include "tags/tags.h"

namespace {

void use_gain(const GainText& gain) {
  for (bool album : {false, true}) {
    for (bool opus : {false, true}) {
      TrackGain track = gain_from_tags(gain, -18, album, opus);
      if (!track.known) continue;
      int steps = mpeg_gain_steps(track);
      fuzz::require(steps <= 0 || track.peak > 0, "a positive gain without a peak");
      opus_gain_q8(track);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  int mode = data[0] % 5;
  // An exact copy, so the sanitizer sees a read past what was given.
  std::vector<unsigned char> bytes(data + 1, data + size);
  const unsigned char* p = bytes.data();
  std::size_t n = bytes.size();
  GainText gain;
  switch (mode) {
    case 0:
      gain = ape_gain_text(p, n);
      break;
    case 1: {
      TagText with = id3v2_text(p, n, &gain);
      TagText without = id3v2_text(p, n);
      fuzz::require(with.title == without.title && with.artist == without.artist, "the gain walk changed the title");
      break;
    }
    case 2: {
      TagText with = vorbis_comment_text(p, n, &gain);
      fuzz::require(with.title == vorbis_comment_text(p, n).title, "the gain walk changed the title");
      break;
    }
    case 3: {
      TagText with = mp4_tag_text(p, n, &gain);
      fuzz::require(with.title == mp4_tag_text(p, n).title, "the gain walk changed the title");
      break;
    }
    case 4: {
      unsigned char made[MPEG_GAIN_BYTES];
      int steps = n > 0 ? static_cast<int>(p[0]) - 128 : 1;
      int length = gain_mpeg_frame(p, static_cast<std::int64_t>(n), steps, made);
      fuzz::require(length >= 0 && length <= MPEG_GAIN_BYTES && static_cast<std::size_t>(length) <= n,
                    "made more than the frame's head");
      OggPage page;
      if (read_ogg_header(p, static_cast<std::int64_t>(n), &page) && page.length <= static_cast<std::int64_t>(n)) {
        unsigned char out[OPUS_HEAD_PAGE_MOST];
        int made_page = gain_opus_head_page(p, page.header_length, p + page.header_length,
                                            page.length - page.header_length, steps * 100, out);
        fuzz::require(made_page == 0 || made_page == page.length, "the page changed its length");
      }
      break;
    }
  }
  use_gain(gain);
  return 0;
}
