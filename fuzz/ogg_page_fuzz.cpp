// The Ogg page search, the probe and the walk of a file's pages over
// arbitrary bytes. When the first byte is odd, every page header in the rest
// gets its true CRC first, so that the walk past the check is explored too.
// No read may leave the bytes; every page found or sent must pass the check
// again on its own; a walk through a sliding window, and the walk of the bytes
// as a file through the stream's window, must find what the walk over the
// whole does.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "ogg/ogg_audio.h"

namespace {

using Bytes = std::vector<unsigned char>;

void set_crcs(Bytes& data) {
  for (std::int64_t at = 0; at + OGG_HEADER_BYTES <= static_cast<std::int64_t>(data.size()); ++at) {
    OggPage page;
    std::int64_t left = static_cast<std::int64_t>(data.size()) - at;
    if (!read_ogg_header(data.data() + at, left, &page) || page.length > left) continue;
    Bytes header(data.begin() + at, data.begin() + at + page.header_length);
    reserialise_ogg_page(header.data(), page.header_length, data.data() + at + page.header_length,
                         page.length - page.header_length, page.serial, data.data() + at);
    at += page.length - 1;
  }
}

void require_page(const unsigned char* bytes, std::int64_t length) {
  Bytes copy(bytes, bytes + length);
  OggPage again;
  fuzz::require(find_ogg_page(copy.data(), length, true, &again) == OggFind::PAGE && again.offset == 0 &&
                    again.length == length,
                "a page that does not pass the check on its own");
}

struct Totals {
  std::int64_t samples = 0;
  int pages = 0;
  int foreign = 0;
  bool in_link = false;  // the bytes end inside a link of Vorbis or Opus: a file's walk makes its last page
};

// The walk, given at most window bytes from its position at a time.
Totals walk(const Bytes& data, std::int64_t window) {
  Totals totals;
  OggWalk state;
  OggChain chain;
  ogg_chain_serial(&chain, 0);  // so that links of serial 0 are set again
  std::int64_t size = static_cast<std::int64_t>(data.size());
  std::int64_t pos = 0;
  int steps = 0;
  int made_alone = 0;
  while (pos < size) {
    fuzz::require(++steps < 1000000, "the walk does not end");
    std::int64_t given = size - pos < window ? size - pos : window;
    Bytes bytes(data.begin() + pos, data.begin() + pos + given);  // exactly: a read past shows
    OggUnit unit;
    OggStep step = next_ogg_page(&state, &chain, bytes.data(), given, pos + given == size, &unit);
    fuzz::require(unit.offset >= 0 && unit.offset <= given, "a unit outside the bytes");
    if (step == OggStep::END) {
      fuzz::require(pos + given == size, "the end before the data's end");
      break;
    }
    if (step == OggStep::MORE) {
      fuzz::require(pos + given < size, "more asked for at the data's end");
      fuzz::require(unit.offset > 0 || given < OGG_PAGE_MAX, "more asked for with a whole page's room");
      pos += unit.offset;
      if (unit.offset == 0) window *= 2;  // the caller holds more
      continue;
    }
    if (step == OggStep::OTHER_CODEC) break;  // the track ends there
    fuzz::require(unit.offset + unit.length <= given, "a page past the bytes");
    if (step == OggStep::PAGE && unit.length == 0) {
      // An EOS page made to end a link (a FLAC link of the stream's, or one of
      // Vorbis or Opus left open): alone, and the first page is found again.
      fuzz::require((unit.header_length == OGG_EOS_PAGE_BYTES || unit.header_length == OGG_LAST_PAGE_BYTES) &&
                        unit.samples == 0,
                    "a made page of another kind");
      require_page(state.header, unit.header_length);
      fuzz::require((state.header[5] & 4) != 0, "a made page that does not end its link");
      fuzz::require(++made_alone < 100000, "made pages without end");
      totals.pages += 1;
      pos += unit.offset;
      continue;
    }
    if (step == OggStep::PAGE) {
      fuzz::require(unit.samples >= 0 && unit.rate > 0, "a page without a rate");
      if (unit.header_length > 0) {
        fuzz::require(unit.header_length == unit.body_offset, "a new header of another length");
        Bytes out(state.header, state.header + unit.header_length);
        out.insert(out.end(), bytes.begin() + unit.offset + unit.body_offset,
                   bytes.begin() + unit.offset + unit.length);
        require_page(out.data(), static_cast<std::int64_t>(out.size()));
      } else {
        require_page(bytes.data() + unit.offset, unit.length);
      }
      totals.samples += unit.samples;
      totals.pages += 1;
    } else {
      totals.foreign += 1;
    }
    pos += unit.offset + unit.length;
  }
  totals.in_link = ogg_link_open(state);
  return totals;
}

// The walk of the bytes written to a file, through a window of capacity bytes.
Totals walk_file(const char* path, std::int64_t size, std::int64_t capacity) {
  Totals totals;
  FileWindow file;
  if (open_window(path, capacity, &file) < 0) fuzz::fail("cannot open the scratch file");
  OggFileWalk walk = start_ogg_walk(0, size);
  ogg_links_sent = {};
  ogg_chain_serial(&ogg_links_sent, 0);
  OggFilePage page;
  std::int64_t previous_end = 0;
  while (next_ogg_file_page(&walk, &file, previous_end, &page)) {
    // A page of no body whose header is made anew has no bytes of the file.
    fuzz::require(page.start >= previous_end && page.start <= page.end && page.end <= size &&
                      (page.start < page.end || page.made_length > 0),
                  "a page outside the file or before the last");
    fuzz::require(page.made_length == 0 || page.made_length >= OGG_HEADER_BYTES, "a made header too short");
    totals.samples += page.samples;
    totals.pages += 1;
    previous_end = page.end;
  }
  close_window(&file);
  return totals;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_stdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Bytes bytes(data + 1, data + size);
  if (data[0] & 1) set_crcs(bytes);
  std::int64_t length = static_cast<std::int64_t>(bytes.size());

  for (bool at_end : {true, false}) {
    OggPage page;
    OggFind found = find_ogg_page(bytes.data(), length, at_end, &page);
    fuzz::require(page.offset >= 0 && page.offset <= length, "an offset outside the bytes");
    fuzz::require(found != OggFind::NONE || at_end, "none while more may come");
    fuzz::require(found != OggFind::MORE || !at_end, "more at the end");
    if (found == OggFind::PAGE) require_page(bytes.data() + page.offset, page.length);
  }

  OggProbeResult probe = probe_ogg(bytes.data(), length, true);
  if (probe.kind == OggProbe::AUDIO)
    fuzz::require(probe.info.granule_rate > 0 && probe.info.channels > 0, "audio without a rate");

  Totals whole = walk(bytes, length > 0 ? length : 1);
  Totals windowed = walk(bytes, 8 + data[0] / 2 * 97);
  fuzz::require(whole.samples == windowed.samples && whole.pages == windowed.pages &&
                    whole.foreign == windowed.foreign,
                "the walk through a window differs from the walk over the whole");

  static fuzz::ScratchFile file("track.ogg");
  const char* path = file.write(bytes.data(), bytes.size());
  Totals from_file = walk_file(path, length, 64 * 1024);
  fuzz::require(from_file.samples == whole.samples && from_file.pages == whole.pages + (whole.in_link ? 1 : 0),
                "the walk of the file differs from the walk in memory");
  walk_file(path, length, 16 + data[0] % 512);  // too small for long pages: those are not sent
  return 0;
}
