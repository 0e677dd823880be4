// Walking a file's pages: which link each belongs to, what it plays, and its
// serial number on the way out.
#include "ogg/ogg_audio.h"

namespace {

// Takes the next page from a buffer and decides whether it goes out, with how many samples and
// under which serial number. A first page with an audio codec opens a link in OggWalk, whose
// serial and clock serve the pages after it until its last. OggChain is passed separately, so
// walks that share it give their links different serials.
bool is_audio(OggCodec codec) {
  return codec == OggCodec::VORBIS || codec == OggCodec::OPUS || codec == OggCodec::FLAC;
}

bool remembered(const OggChain& chain, std::uint32_t serial) {
  for (int i = 0; i < chain.count; ++i)
    if (chain.recent[i] == serial) return true;
  return false;
}

}  // namespace

// With 7 and 8 remembered, 7 becomes 9. Once the ring is full, the oldest serial is overwritten
// and may be used again.
std::uint32_t ogg_chain_serial(OggChain* chain, std::uint32_t serial) {
  while (remembered(*chain, serial)) serial += 1;
  chain->recent[chain->next] = serial;
  chain->next = (chain->next + 1) % OGG_CHAIN_REMEMBERED;
  if (chain->count < OGG_CHAIN_REMEMBERED) chain->count += 1;
  return serial;
}

OggStep next_ogg_page(OggWalk* walk, OggChain* chain, const unsigned char* data, std::int64_t size,
                      bool at_end, OggUnit* unit) {
  *unit = OggUnit{};
  OggPage page;
  OggFind found = find_ogg_page(data, size, at_end, &page);
  unit->offset = page.offset;
  if (found == OggFind::MORE) return OggStep::MORE;
  if (found == OggFind::NONE) return OggStep::END;
  const unsigned char* at = data + page.offset;
  unit->length = page.length;
  if (page.first && ogg_link_open(*walk)) {
    // The link ends before the next begins, with a last page made for it.
    unit->length = 0;
    unit->header_length = ogg_end_of_link(walk);
    unit->rate = walk->info.granule_rate;
    return OggStep::PAGE;
  }
  if (page.first) {
    OggStreamInfo info = identify_ogg_stream(at + page.header_length, ogg_first_packet_size(at));
    if (is_audio(info.codec) && walk->codec != OggCodec::UNKNOWN && info.codec != walk->codec)
      return OggStep::OTHER_CODEC;
    // A link of FLAC that does not go on in the stream's open one: an EOS
    // page ends that first, and this page is found again by the next call.
    if (is_audio(info.codec) && chain->flac.open && !flac_goes_on(chain->flac, info)) {
      unit->header_length = end_open_flac_link(chain, walk->header);
      unit->length = 0;
      return OggStep::PAGE;
    }
    walk->in_link = is_audio(info.codec);
    if (walk->in_link) {
      walk->codec = info.codec;
      walk->info = info;
      walk->clock = start_ogg_clock(info);
      walk->serial_in = page.serial;
      // A link that goes on in the stream's open one keeps its number.
      walk->serial_out = flac_goes_on(chain->flac, info) ? chain->flac.serial
                                                         : ogg_chain_serial(chain, page.serial);
      if (info.codec == OggCodec::FLAC) begin_flac_link(walk, *chain);
      walk->granule = 0;
    }
  }
  if (!walk->in_link || page.serial != walk->serial_in) return OggStep::FOREIGN;
  if (page.granule >= 0) walk->granule = page.granule;
  walk->sequence = static_cast<std::uint32_t>(at[18] | (at[19] << 8) | (at[20] << 16)) |
                   (static_cast<std::uint32_t>(at[21]) << 24);
  unit->samples = ogg_page_samples(&walk->clock, page);
  unit->rate = walk->info.granule_rate;
  if (walk->info.codec == OggCodec::FLAC) return flac_link_page(walk, chain, at, page, unit);
  if (walk->serial_out != walk->serial_in) {
    reserialise_ogg_page(at, page.header_length, at + page.header_length,
                         page.length - page.header_length, walk->serial_out, walk->header);
    unit->header_length = unit->body_offset = page.header_length;
  }
  if (page.last) walk->in_link = false;
  return OggStep::PAGE;
}

bool ogg_link_open(const OggWalk& walk) { return walk.in_link && walk.info.codec != OggCodec::FLAC; }

int ogg_end_of_link(OggWalk* walk) {
  // Version 0, the last page; one empty packet, which ends the link: a
  // server that takes pages apart into packets (Icecast does) passes the end
  // on only with a packet, and decoders pass over an empty one.
  unsigned char made[OGG_LAST_PAGE_BYTES] = {'O', 'g', 'g', 'S', 0, 4};
  auto put = [&made](int at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) made[at + i] = static_cast<unsigned char>(value >> (8 * i));
  };
  put(6, static_cast<std::uint64_t>(walk->granule), 8);
  put(18, walk->sequence + 1, 4);
  made[26] = 1;  // one segment, of lacing value 0
  reserialise_ogg_page(made, OGG_LAST_PAGE_BYTES, made, 0, walk->serial_out, walk->header);
  walk->in_link = false;
  return static_cast<int>(OGG_LAST_PAGE_BYTES);
}
