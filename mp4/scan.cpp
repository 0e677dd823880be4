// The walk over an MP4 file's boxes to its AAC track's sample table.
//
// Inside stsd, the first sample entry: size, type, 6 reserved bytes, a data
// reference index, then for sound a version (0, or QuickTime's 1 and 2 with
// 16 and 36 more bytes), revision, vendor, channels, sample size, two more
// fields and the rate, 36 bytes in all; its boxes follow (QuickTime's
// version 1 may keep the esds inside a wave box among them). mp4a's esds holds
// MPEG-4 descriptors (a tag byte and a length of one to four 7-bit bytes):
// ES_Descriptor (3) holds DecoderConfigDescriptor (4: object type
// indication, stream type, buffer size, maximum and average bitrate), which
// holds DecoderSpecificInfo (5): the AudioSpecificConfig.
#include "mp4/mp4.h"

#include <algorithm>

#include "platform/platform.h"

namespace {

// The box tree is walked as a state machine that reads no file itself: each step leaves the offset
// and length it wants in Mp4Scan, and mp4_scan_feed takes those bytes and moves on to the next
// request. read_header enters a container, passes over a box or asks for its body; read_body
// stores what a body says in the current track. Both go on through next_box, which closes
// containers as their ends are reached and has end_track judge a track when its trak closes. The
// first sound track that passes is kept, and finish settles the outcome and sets the length to 0.
enum Stage { HEADER, BODY, DONE };

constexpr std::uint32_t FTYP = box_type("ftyp");
constexpr std::uint32_t MOOV = box_type("moov");
constexpr std::uint32_t MOOF = box_type("moof");
constexpr std::uint32_t MVEX = box_type("mvex");
constexpr std::uint32_t TRAK = box_type("trak");
constexpr std::uint32_t MDIA = box_type("mdia");
constexpr std::uint32_t MDHD = box_type("mdhd");
constexpr std::uint32_t HDLR = box_type("hdlr");
constexpr std::uint32_t MINF = box_type("minf");
constexpr std::uint32_t STBL = box_type("stbl");
constexpr std::uint32_t STSD = box_type("stsd");
constexpr std::uint32_t STSZ = box_type("stsz");
constexpr std::uint32_t STZ2 = box_type("stz2");
constexpr std::uint32_t STCO = box_type("stco");
constexpr std::uint32_t CO64 = box_type("co64");
constexpr std::uint32_t STSC = box_type("stsc");
constexpr std::uint32_t STTS = box_type("stts");
constexpr std::uint32_t SOUN = box_type("soun");
constexpr std::uint32_t MP4A = box_type("mp4a");
constexpr std::uint32_t ENCA = box_type("enca");
constexpr std::uint32_t DRMS = box_type("drms");
constexpr std::uint32_t ALAC = box_type("alac");
constexpr std::uint32_t ESDS = box_type("esds");
constexpr std::uint32_t WAVE = box_type("wave");

constexpr int DEPTH_MAX = 6;
// Counted from the entry's own size field, so the 8 bytes of its box header are included.
constexpr std::size_t SOUND_ENTRY_BYTES = 36;

// The type in quotes, its unprintable bytes as '?'.
std::string type_text(std::uint32_t type) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    char c = static_cast<char>((type >> shift) & 0xFF);
    // A byte of 0x80 or more becomes '?' whether char is signed or not; so does a space.
    text.push_back(c >= 0x21 && c <= 0x7E ? c : '?');
  }
  return text + "'";
}

// The cap keeps a request within the piece buffer of read_mp4_track.
void ask(Mp4Scan* scan, Stage stage, std::int64_t offset, std::int64_t length) {
  scan->stage = stage;
  scan->offset = offset;
  scan->length = std::min(length, MP4_REQUEST_MAX);
}

// The order here decides which verdict wins: fragments outrank a found track, a found track
// outranks a recorded problem, and the audio track's own problem is used only when the walk itself
// met none. Running it again changes nothing.
void finish(Mp4Scan* scan) {
  scan->stage = DONE;
  scan->length = 0;
  if (scan->fragmented) {
    scan->found = false;
    scan->problem = "fragmented MP4 (moof fragments)";
  }
  // A track found stands, whatever damage the walk met after it.
  if (scan->found) scan->problem.clear();
  if (scan->found || !scan->problem.empty()) return;
  if (!scan->audio_problem.empty()) {
    scan->problem = scan->audio_problem;
  } else {
    scan->problem = scan->moov_seen ? "MP4 without an audio track" : "MP4 without a moov box";
  }
}

void fail(Mp4Scan* scan, const char* problem) {
  if (scan->problem.empty()) scan->problem = problem;
  finish(scan);
}

// The first reason stays. An empty problem changes nothing, so read_body can pass on the result of
// read_sample_entry whether or not it succeeded.
void track_fails(Mp4Scan* scan, const std::string& problem) {
  if (scan->track_problem.empty()) scan->track_problem = problem;
}

// Clears what belongs to one track; found, track and audio_problem outlive it, since they sum up
// the tracks already closed.
void begin_track(Mp4Scan* scan) {
  scan->sound = false;
  scan->have_entry = scan->have_sizes = scan->have_chunks = scan->have_runs = scan->have_times =
      false;
  scan->track_problem.clear();
  scan->current = Mp4Track{};
}

// A track whose hdlr is not sound is dropped with its problems: a video track's stsd also goes
// through read_sample_entry and leaves a complaint, which must not reach the caller.
void end_track(Mp4Scan* scan) {
  if (!scan->sound) return;
  std::string problem = scan->track_problem;
  if (problem.empty()) {
    const Mp4Track& t = scan->current;
    if (!scan->have_entry) {
      problem = "MP4 audio without a sample description";
    } else if (!scan->have_sizes || !scan->have_chunks || !scan->have_runs || !scan->have_times) {
      problem = "AAC in MP4 without a whole sample table";
    } else if (t.time_scale == 0) {
      problem = "AAC in MP4 without a time scale";
    } else if (t.sample_count == 0) {
      problem = "AAC in MP4 with no samples";
    }
  }
  // The first good track wins and later ones are ignored; likewise the first failing sound track
  // supplies audio_problem.
  if (problem.empty() && !scan->found) {
    scan->found = true;
    scan->track = scan->current;
  } else if (!problem.empty() && scan->audio_problem.empty()) {
    scan->audio_problem = problem;
  }
}

// Goes on at file offset at, first closing each container that ends there. One step may close
// several: when stbl is the last box of minf, mdia and trak, all four close together. Leaving moov
// ends the walk, so boxes after it are not visited.
void next_box(Mp4Scan* scan, std::int64_t at) {
  while (scan->depth > 0 && at >= scan->ends[scan->depth - 1]) {
    std::uint32_t type = scan->types[--scan->depth];
    if (type == TRAK) end_track(scan);
    if (type == MOOV) return finish(scan);
  }
  if (scan->depth == 0 && scan->file_size - at < 8) return finish(scan);  // the file's end
  // Bounds the work on a file made of a great many tiny boxes.
  if (++scan->boxes > MP4_BOXES_MAX) return fail(scan, "MP4 of too many boxes");
  scan->box_at = at;
  // 16 bytes cover the 8-byte header and the 64-bit size that may follow it.
  ask(scan, HEADER, at, 16);
}

// Parent 0 stands for the top level. Matching parent and type together means a box of a known type
// in an unexpected place is not entered.
bool is_container(std::uint32_t parent, std::uint32_t type) {
  return (parent == 0 && type == MOOV) || (parent == MOOV && type == TRAK) ||
         (parent == TRAK && type == MDIA) || (parent == MDIA && type == MINF) ||
         (parent == MINF && type == STBL);
}

// How many bytes of a leaf box's body the walk reads; 0 for a box passed over.
std::int64_t wanted_bytes(std::uint32_t parent, std::uint32_t type) {
  // A version 1 mdhd has 4 bytes of version and flags and two 8-byte times before its 4-byte time
  // scale, which thus ends at byte 24; in version 0 it ends at byte 16.
  if (parent == MDIA && type == MDHD) return 24;
  if (parent == MDIA && type == HDLR) return 12;
  if (parent == STBL && type == STSD) return MP4_REQUEST_MAX;
  if (parent == STBL && type == STSZ) return 12;
  if (parent == STBL && (type == STCO || type == CO64 || type == STSC || type == STTS)) return 8;
  return 0;
}

void read_body(Mp4Scan* scan, const unsigned char* p, std::size_t size);

void read_header(Mp4Scan* scan, const unsigned char* p, std::size_t size) {
  std::int64_t end = scan->depth > 0 ? scan->ends[scan->depth - 1] : scan->file_size;
  BoxHeader& box = scan->box;
  if (!read_box_header(p, size, end - scan->box_at, &box)) {
    return fail(scan, "MP4 whose boxes run past their end");
  }
  std::uint32_t parent = scan->depth > 0 ? scan->types[scan->depth - 1] : 0;
  if (scan->box_at == 0 && box.type != FTYP) return fail(scan, "no MP4 file");
  std::int64_t body = scan->box_at + box.header_bytes;
  std::int64_t box_end = scan->box_at + box.size;
  if (is_container(parent, box.type) && scan->depth < DEPTH_MAX) {
    scan->ends[scan->depth] = box_end;
    scan->types[scan->depth++] = box.type;
    if (box.type == MOOV) scan->moov_seen = true;
    if (box.type == TRAK) begin_track(scan);
    return next_box(scan, body);
  }
  if ((parent == 0 && box.type == MOOF) || (parent == MOOV && box.type == MVEX)) {
    scan->fragmented = true;
  }
  if (parent == STBL && box.type == STZ2) {
    track_fails(scan, "AAC in MP4 with compact sample sizes (stz2)");
  }
  std::int64_t wanted = wanted_bytes(parent, box.type);
  if (wanted == 0) return next_box(scan, box_end);
  std::int64_t length = std::min(wanted, box.size - box.header_bytes);
  // An empty body is read at once: a request of 0 bytes would end the walk.
  if (length == 0) return read_body(scan, p, 0);
  ask(scan, BODY, body, length);
}

// The descriptor at p (a tag and a length of up to four 7-bit bytes), whose
// body must lie before end: its tag, and p and end moved to its body.
bool descriptor(const unsigned char** p, const unsigned char** end, int* tag) {
  const unsigned char* q = *p;
  if (q >= *end) return false;
  *tag = *q++;
  std::size_t length = 0;
  for (int i = 0; i < 4; ++i) {
    if (q >= *end) return false;
    unsigned char b = *q++;
    // Each byte adds seven bits, highest first: 0x81 0x05 gives (1 << 7) | 5 = 133, and the padded
    // form 0x80 0x80 0x80 0x22 gives 34.
    length = (length << 7) | (b & 0x7F);
    if ((b & 0x80) == 0) break;
  }
  // Compared with the bytes left before q + length is formed, so that no pointer is made from an
  // overlong length.
  if (length > static_cast<std::size_t>(*end - q)) return false;
  *p = q;
  *end = q + length;
  return true;
}

// The descriptor of the given tag among those in [p, end): its body.
bool find_descriptor(const unsigned char* p, const unsigned char* end, int wanted,
                     const unsigned char** body, const unsigned char** body_end) {
  while (p < end) {
    const unsigned char* q = p;
    const unsigned char* stop = end;
    int tag = 0;
    if (!descriptor(&q, &stop, &tag)) return false;
    if (tag == wanted) {
      *body = q;
      *body_end = stop;
      return true;
    }
    // Steps over a sibling with its whole body; nested descriptors are not searched, so read_esds
    // calls this once per level.
    p = stop;
  }
  return false;
}

// The esds body: the AAC set-up, or what the stream is when it is no AAC.
std::string read_esds(const unsigned char* p, const unsigned char* end, Mp4Track* track) {
  const unsigned char* es = nullptr;
  const unsigned char* es_end = nullptr;
  // The 4 bytes skipped are the version and flags; the 3 required in the descriptor are a 2-byte
  // stream id and the flags byte.
  if (end - p < 4 || !find_descriptor(p + 4, end, 3, &es, &es_end) || es_end - es < 3) {
    return "AAC in MP4 with a damaged decoder configuration";
  }
  unsigned char flags = es[2];
  es += 3;
  if (flags & 0x80) es += 2;  // depends on another stream
  if ((flags & 0x40) && es < es_end) es += 1 + *es;  // a URL
  if (flags & 0x20) es += 2;  // OCR stream
  const unsigned char* config = nullptr;
  const unsigned char* config_end = nullptr;
  // The optional fields can carry es beyond es_end, hence the check before the search. The 13
  // bytes are 1 + 1 + 3 + 4 + 4, which puts the maximum bitrate at 5, the average at 9 and the
  // nested descriptors at 13.
  if (es > es_end || !find_descriptor(es, es_end, 4, &config, &config_end) ||
      config_end - config < 13) {
    return "AAC in MP4 with a damaged decoder configuration";
  }
  int indication = config[0];
  if (indication == 0x69 || indication == 0x6B) return "MPEG audio (MP3) in MP4, not AAC";
  // 0x40 is MPEG-4 audio and 0x66 to 0x68 are the MPEG-2 AAC profiles.
  if (indication != 0x40 && (indication < 0x66 || indication > 0x68)) {
    return "audio of object type indication " + std::to_string(indication) + " in MP4, not AAC";
  }
  track->average_bitrate = static_cast<std::uint32_t>(read_big_endian(config + 9, 4));
  // An average of 0 means none is stated, so the maximum stands in.
  if (track->average_bitrate == 0) {
    track->average_bitrate = static_cast<std::uint32_t>(read_big_endian(config + 5, 4));
  }
  const unsigned char* asc = nullptr;
  const unsigned char* asc_end = nullptr;
  if (!find_descriptor(config + 13, config_end, 5, &asc, &asc_end)) {
    return "AAC in MP4 without its audio configuration";
  }
  return read_audio_specific_config(asc, static_cast<std::size_t>(asc_end - asc), &track->config);
}

// The body of the esds box among the boxes in [p, end), or (when
// into_wave) inside a QuickTime wave box among them, where a QuickTime
// file's version-1 sound entry keeps it.
bool find_esds(const unsigned char* p, const unsigned char* end, bool into_wave, const unsigned char** body,
               const unsigned char** body_end) {
  for (const unsigned char* q = p; end - q >= 8;) {
    BoxHeader box;
    if (!read_box_header(q, static_cast<std::size_t>(end - q), end - q, &box)) return false;
    if (box.type == ESDS) {
      *body = q + box.header_bytes;
      *body_end = q + box.size;
      return true;
    }
    if (box.type == WAVE && into_wave && find_esds(q + box.header_bytes, q + box.size, false, body, body_end))
      return true;
    q += box.size;
  }
  return false;
}

// The first sample entry of stsd (as far as the bytes read hold it).
std::string read_sample_entry(const unsigned char* p, std::size_t size, Mp4Track* track) {
  if (size < 16) return "MP4 audio with a damaged sample description";
  std::uint64_t entry_size = read_big_endian(p + 8, 4);
  std::uint32_t type = static_cast<std::uint32_t>(read_big_endian(p + 12, 4));
  if (type == ENCA || type == DRMS) return "protected (encrypted) audio in MP4";
  if (type == ALAC) return "Apple Lossless (ALAC) audio in MP4";
  if (type != MP4A) return type_text(type) + " audio in MP4, not AAC";
  const unsigned char* entry = p + 8;
  const unsigned char* end = p + size;
  if (entry_size < SOUND_ENTRY_BYTES + 8 ||
      entry_size > static_cast<std::uint64_t>(end - entry)) {
    return "AAC in MP4 with a damaged sample description";
  }
  end = entry + entry_size;
  std::uint64_t version = read_big_endian(entry + 16, 2);
  std::size_t skip = SOUND_ENTRY_BYTES + (version == 1 ? 16 : version == 2 ? 36 : 0);
  const unsigned char* esds = nullptr;
  const unsigned char* esds_end = nullptr;
  if (find_esds(entry + skip, end, true, &esds, &esds_end)) return read_esds(esds, esds_end, track);
  return "AAC in MP4 without its decoder configuration (esds)";
}

// A table box's head: the entries it claims, which must fit in its body.
bool read_table(Mp4Scan* scan, const unsigned char* p, std::size_t size, std::int64_t head,
                int entry_bytes, Mp4Table* table) {
  if (size < static_cast<std::size_t>(head)) {
    track_fails(scan, "AAC in MP4 with a cut sample table");
    return false;
  }
  // head is the bytes before the first entry, the last four of them the count. With a 48-byte stco
  // body, (48 - 8) / 4 allows 10 entries and a claim of 11 fails. Dividing avoids a product of the
  // claimed count.
  std::int64_t body = scan->box.size - scan->box.header_bytes;
  auto entries = static_cast<std::int64_t>(read_big_endian(p + head - 4, 4));
  if (entries > (body - head) / entry_bytes) {
    track_fails(scan, std::string("AAC in MP4 whose ") + type_text(scan->box.type) +
                          " claims more entries than it holds");
    return false;
  }
  // An absolute file offset: the entries are not loaded here, and mp4_next_sample reads them later
  // in pieces.
  table->offset = scan->box_at + scan->box.header_bytes + head;
  table->entries = entries;
  table->entry_bytes = entry_bytes;
  return true;
}

// The type alone is enough to choose by, since wanted_bytes has already checked the parent.
void read_body(Mp4Scan* scan, const unsigned char* p, std::size_t size) {
  Mp4Track& t = scan->current;
  switch (scan->box.type) {
    case MDHD:
      // Any other version leaves the time scale at 0, which end_track refuses.
      if (size >= 16 && p[0] == 0) t.time_scale = static_cast<std::uint32_t>(read_big_endian(p + 12, 4));
      if (size >= 24 && p[0] == 1) t.time_scale = static_cast<std::uint32_t>(read_big_endian(p + 20, 4));
      break;
    case HDLR:
      scan->sound = size >= 12 && read_big_endian(p + 8, 4) == SOUN;
      break;
    case STSD:
      if (!scan->have_entry) {
        // Set even if the entry proves unusable; the reason then stands in track_problem.
        scan->have_entry = true;
        track_fails(scan, read_sample_entry(p, size, &t));
      }
      break;
    case STSZ: {
      if (size < 12) {
        track_fails(scan, "AAC in MP4 with a cut sample table");
        break;
      }
      t.sample_size = static_cast<std::uint32_t>(read_big_endian(p + 4, 4));
      t.sample_count = static_cast<std::int64_t>(read_big_endian(p + 8, 4));
      // One size for every sample, or a table of them that must fit in the box.
      scan->have_sizes = t.sample_size != 0 || read_table(scan, p, size, 12, 4, &t.sizes);
      break;
    }
    case STCO: scan->have_chunks = read_table(scan, p, size, 8, 4, &t.chunks); break;
    // The entry width is kept in the table, so mp4_next_sample reads 4-byte and 8-byte chunk
    // offsets alike.
    case CO64: scan->have_chunks = read_table(scan, p, size, 8, 8, &t.chunks); break;
    case STSC: scan->have_runs = read_table(scan, p, size, 8, 12, &t.runs); break;
    case STTS: scan->have_times = read_table(scan, p, size, 8, 8, &t.times); break;
    default: break;
  }
  // Continues from the box's end, however few of its bytes were read.
  next_box(scan, scan->box_at + scan->box.size);
}

}  // namespace

void mp4_scan_start(Mp4Scan* scan, std::int64_t file_size) {
  *scan = Mp4Scan{};
  scan->file_size = file_size;
  if (file_size < 8) return fail(scan, "no MP4 file");
  ask(scan, HEADER, 0, 16);
}

// Expects the bytes found at scan->offset; size may fall short of scan->length, and any surplus is
// ignored.
void mp4_scan_feed(Mp4Scan* scan, const unsigned char* bytes, std::size_t size) {
  if (size > static_cast<std::size_t>(scan->length)) size = static_cast<std::size_t>(scan->length);
  switch (scan->stage) {
    case HEADER: return read_header(scan, bytes, size);
    case BODY: return read_body(scan, bytes, size);
    default: return finish(scan);
  }
}

// Writes *track only on success and *problem only on failure.
bool read_mp4_track(int file, std::int64_t file_size, Mp4Track* track, std::string* problem) {
  Mp4Scan scan;
  mp4_scan_start(&scan, file_size);
  unsigned char piece[MP4_REQUEST_MAX];
  while (scan.length > 0) {
    long got = read_file_at(file, scan.offset, piece, static_cast<std::size_t>(scan.length));
    mp4_scan_feed(&scan, piece, got > 0 ? static_cast<std::size_t>(got) : 0);
  }
  if (scan.found) *track = scan.track;
  if (!scan.found) *problem = scan.problem;
  return scan.found;
}
