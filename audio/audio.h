// Audio formats: what a file holds, read from its bytes, and the one walk of
// its units (frames or pages) for every format. Each format's reader says
// whether a file is its own, where the next unit is and how long it plays,
// and which bytes go out for it; this is the one place that chooses the
// reader, so that pacing keeps time and sends without knowing any format.
#pragma once

#include <cstdint>
#include <string>

#include "aac/aac.h"
#include "mp4/mp4.h"
#include "mpeg/mpeg.h"
#include "ogg/ogg_audio.h"
#include "platform/platform.h"

// What a file holds. A stream carries one of them; an MP4 file goes out as
// ADTS frames, so it plays in an ADTS stream.
enum class AudioFormat { NONE, MPEG, ADTS, MP4, OGG_VORBIS, OGG_OPUS, OGG_FLAC };

// Whether the stream carries its titles itself: Icecast reads an Ogg
// stream's from its comment headers, so none is sent beside it.
bool titles_in_stream(AudioFormat format);

// The format a file of this format goes out in: ADTS for MP4, else itself.
AudioFormat sent_as(AudioFormat format);

// The Content-Type of a stream of this format ("audio/mpeg", "audio/aac",
// "audio/ogg"), and its name in a line ("MPEG audio", "AAC (ADTS)",
// "Ogg Vorbis"...).
const char* content_type(AudioFormat format);
const char* format_name(AudioFormat format);

// What a file's bytes say it holds: a format whose audio can be streamed, or
// NONE with what it is and why it cannot be ("FLAC outside Ogg...", "text").
struct AudioKind {
  AudioFormat format = AudioFormat::NONE;
  std::string what;  // for NONE: what it is and why it has nothing to stream
  Mp4Track mp4;      // for MP4: its AAC track, found by mp4_kind
};

// How much of a file's start the probe reads, past a leading ID3v2 tag.
constexpr std::int64_t PROBE_BYTES = 64 * 1024;

// Says what data holds: the first size bytes (at most PROBE_BYTES are
// looked at) of a file past any ID3v2 tag, total bytes from there to the
// file's end. Pure.
AudioKind identify_audio(const unsigned char* data, std::int64_t size, std::int64_t total);

// Says what the MP4 file open as descriptor file (size bytes) holds: MP4,
// with its track, when it has an AAC track that ADTS can carry; else NONE
// and what it holds.
AudioKind mp4_kind(int file, std::int64_t size);

// Says what the file open in the window holds, reading its start past any
// ID3v2 tag (of any length). Leaves the window anywhere.
AudioKind probe_audio(FileWindow* file);

// A stream's view of the first file with audio, read at start-up: its
// format and what the login announces about it (0 where not known).
struct AudioSurvey {
  AudioKind kind;
  int bitrate_kbps = 0;  // a VBR file's average
  int sample_rate_hz = 0;
  int channels = 0;
  std::string codec;  // Ogg: the codec's name ("Vorbis", "Opus", "FLAC"); else empty
};

// Surveys the file at path from at most bytes (SURVEY_BYTES, or as few as
// PROBE_BYTES for its format, rate and channels alone) past any ID3v2 tag;
// kind.format NONE when it cannot be read or holds nothing to stream.
constexpr std::int64_t SURVEY_BYTES = 256 << 10;
AudioSurvey survey_audio(const char* path, std::int64_t bytes = SURVEY_BYTES);

// The most bytes a reader makes for one unit: an Opus link's first page
// made again whole, with a gain, is the longest (an Ogg page's header, 27
// bytes and 255 lacing values, the next).
constexpr int MADE_BYTES_MOST = OPUS_HEAD_PAGE_MOST;

// One unit of audio and what goes out for it: made_length bytes made for it
// (an ADTS header for an MP4 access unit, an Ogg page's header set again),
// then the file's bytes [start, end) unchanged. It plays samples at rate_hz
// (none when either is 0: a header page, or the bytes after the last frame).
struct AudioUnit {
  std::int64_t start = 0;
  std::int64_t end = 0;
  int made_length = 0;
  unsigned char made[MADE_BYTES_MOST];
  std::int64_t samples = 0;
  int rate_hz = 0;
};

// The playing time of a unit, in milliseconds.
double unit_ms(const AudioUnit& unit);

// One file's walk, whatever its format.
struct AudioWalk {
  AudioFormat format = AudioFormat::NONE;
  // Every byte of the file goes out, tags and bytes between frames included
  // (the legacy login, --keep-tags), as far as the format allows.
  bool whole_file = false;
  std::int64_t sent_to = 0;  // whole_file: where the previous unit ended
  bool has_audio = false;    // a unit with playing time was found
  bool done = false;
  MpegWalk mpeg;
  AdtsWalk adts;
  OggFileWalk ogg;
  Mp4Samples mp4;  // the AAC track's samples, its tables read a piece at a time
  // A gain applied in the units' own fields (set after start_audio_walk):
  // Layer III frames' global_gain, in steps of 1.5 dB; an Opus link's output
  // gain, in 1/256 dB. A gained frame goes out as made bytes (its header and
  // side information set again) and the rest of its own.
  int mpeg_gain_steps = 0;
  int opus_gain_q8 = 0;
  // whole_file: a gained frame waits here while the bytes before it go out.
  bool has_waiting = false;
  AudioUnit waiting;
};

// Begins the walk of the file open in the window, of the kind probe_audio
// found. Without whole_file a leading ID3v2 tag and trailing ID3v1 and APE
// tags are left out, and so are bytes between frames, tags between them and
// an MPEG encoder's information frame.
AudioWalk start_audio_walk(FileWindow* file, const AudioKind& kind, bool whole_file);

// The next unit, read through the window, which it may slide forward but
// keeps from keep on (the bytes gathered for a block not yet sent) where they
// fit. Returns false once the file has no more. With whole_file the units
// run back to back from the file's first byte, and once the audio ends the
// rest of the file follows as a unit of no playing time (nothing at all for
// a file that held no audio).
bool next_audio_unit(AudioWalk* walk, FileWindow* file, std::int64_t keep, AudioUnit* unit);

// The unit that would end the walk if it were cut short (a skip) after the
// unit it gave last, where its format needs one: a Vorbis or Opus link's
// last page, made, when a link is open (a FLAC link goes on in the stream's
// own). False otherwise, and for a walk that has ended. The walk itself goes
// on unchanged, so that a walk run ahead of the stream can say it for each
// unit it gives.
bool audio_cut_end(const AudioWalk& walk, AudioUnit* unit);

// Whether the units of the walk just begun have a field that takes a gain:
// an Opus link's output gain, or Layer III frames (the first frame's layer
// says). Reads through the window.
bool units_take_gain(const AudioWalk& walk, FileWindow* file);

// What the status line says of the audio last walked: "MPEG 1.0 Layer 3
// (128 kbit/s)", "AAC LC 44100 Hz, 2 channels (ADTS)".
std::string audio_status(const AudioWalk& walk);

// A new connection: its stream begins afresh (each Ogg link with its headers).
void audio_stream_begins();

// What ends the stream cleanly before the connection is closed: the EOS
// page of an Ogg FLAC stream's open link. Writes at most MADE_BYTES_MOST
// bytes into out; returns how many (0: nothing is owed).
int audio_stream_end(unsigned char* out);

// The bytes of ID3v1 and APE tags at the end of a file: tail holds the
// file's last size bytes (at most TAIL_TAGS_BYTES are looked at). Pure.
constexpr std::int64_t TAIL_TAGS_BYTES = 128 + 32;
std::int64_t trailing_tags_length(const unsigned char* tail, std::int64_t size);
