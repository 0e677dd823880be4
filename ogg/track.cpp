// Walking a file's Ogg pages through a bounded window.
#include <algorithm>

#include "ogg/ogg_audio.h"

OggChain ogg_links_sent;

OggFileWalk start_ogg_walk(std::int64_t from, std::int64_t end) {
  OggFileWalk walk;
  walk.pos = from;
  walk.end = end;
  return walk;
}

namespace {

bool next_page_of_file(OggFileWalk* walk, FileWindow* file, std::int64_t keep, OggFilePage* out) {
  std::int64_t& pos = walk->pos;
  for (;;) {
    std::int64_t limit = std::min(walk->end, file->size);
    if (pos >= limit) return false;
    hold_window(file, keep, pos, std::min(OGG_PAGE_MAX, file->capacity));
    std::int64_t end = std::min(window_end(*file), limit);
    if (pos >= end || pos < file->start) return false;  // the file was cut
    const unsigned char* data = file->data.data() + (pos - file->start);
    OggUnit unit;
    OggChain* chain = walk->chain != nullptr ? walk->chain : &ogg_links_sent;
    OggStep step = next_ogg_page(&walk->pages, chain, data, end - pos, end >= limit, &unit);
    if (step == OggStep::MORE && unit.offset == 0) {
      // A page longer than the window can hold: it cannot be checked.
      if (end - pos < std::min(OGG_PAGE_MAX, file->capacity)) return false;  // cut since read
      unit.offset = 1;
      step = OggStep::FOREIGN;
      unit.length = 0;
    }
    // Bytes before the page hold none that passes its check.
    bool bad = unit.offset > 0 || step == OggStep::FOREIGN;
    if (bad && !walk->bad_page_told) {
      // One line per file: later bad pages of it are passed over unsaid.
      print_event("Bad Ogg page at byte %lld: not sent; the file goes on from its next good page.\n",
                  static_cast<long long>(pos));
      walk->bad_page_told = true;
    }
    if (step == OggStep::END) {
      pos = limit;
      return false;
    }
    if (step == OggStep::OTHER_CODEC) {
      print_event("A link of another codec begins at byte %lld: the track ends there.\n",
                  static_cast<long long>(pos + unit.offset));
      pos = limit;
      return false;
    }
    if (step == OggStep::MORE) {
      pos += unit.offset;
      continue;
    }
    std::int64_t page_start = pos + unit.offset;
    pos = page_start + unit.length;
    if (step == OggStep::FOREIGN || step == OggStep::HEADER) continue;
    out->start = page_start + unit.body_offset;
    out->end = pos;
    out->made_length = static_cast<int>(unit.header_length);
    out->samples = unit.samples;
    out->rate_hz = unit.rate;
    return true;
  }
}

}  // namespace

bool next_ogg_file_page(OggFileWalk* walk, FileWindow* file, std::int64_t keep, OggFilePage* out) {
  if (next_page_of_file(walk, file, keep, out)) return true;
  if (!ogg_link_open(walk->pages)) return false;
  // The file ends inside a link (cut short): its last page is made.
  out->start = out->end = walk->pos;
  out->made_length = ogg_end_of_link(&walk->pages);
  out->samples = 0;
  out->rate_hz = walk->pages.info.granule_rate;
  return true;
}
