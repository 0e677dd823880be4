// Now-playing titles from a file's tags.
//
// The title of a track is "Artist - Title" from its ID3v2 tag (versions 2.2,
// 2.3 and 2.4) or its ID3v1 tag (the last 128 bytes), field by field with
// ID3v2 first, from an MP4 file's ©ART and ©nam, or from an Ogg file's
// Vorbis comments (in Vorbis, Opus's OpusTags and FLAC's VORBIS_COMMENT
// block); the title alone when there is no artist; and, when no tag has a
// title, the one an M3U playlist gave the entry or else the file's name
// without its folder and extension. A title format (track_title) lays the
// fields out otherwise. It is UTF-8,
// holds no control characters and is at most TITLE_MAX_BYTES long, cut at a
// character boundary.
//
// The parsing is pure, on bytes: hostile tags (sizes past the end, zero-size
// frames, truncated tags, sizes of gigabytes, invalid UTF-16) never read
// outside the bytes given, and a field that cannot be read counts as absent.
// The ID3v2 walk asks for the bytes it needs a piece at a time, so a file's
// tag can be read without holding it: frames that are not wanted (cover
// pictures of megabytes) are passed over unread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr std::size_t TITLE_MAX_BYTES = 255;

// The loudness fields a tag gives, as text ("-6.48 dB", "0.988128"): the
// ReplayGain ones (REPLAYGAIN_TRACK_GAIN...) and Opus's R128 ones (a whole
// number of 1/256 dB); empty when absent.
struct GainText {
  std::string track_gain;
  std::string track_peak;
  std::string album_gain;
  std::string album_peak;
  std::string r128_track_gain;
  std::string r128_album_gain;
};

// The text fields a tag gives, in UTF-8; empty when absent.
struct TagText {
  std::string artist;
  std::string title;
  std::string album;
};

// Keeps value as the loudness field that key names (in any case: a Vorbis
// comment's or APE item's key, a TXXX frame's or MP4 item's description),
// when it is one and the first of its name. False for any other key.
bool take_gain_field(GainText* gain, const std::string& key, const std::string& value);

// The layout of a title: %a artist, %t title, %A album, %f the file's name
// without folder and extension, %% a '%'; any other character as it is.
constexpr const char* DEFAULT_TITLE_FORMAT = "%a - %t";

// A walk over an ID3v2 tag at the start of a file. It asks for length bytes
// at offset (offsets from the file's first byte); the caller gives them to
// id3v2_scan_feed (fewer when the file ends sooner) until length is 0. No
// request is ever longer than ID3V2_REQUEST_MAX, whatever the tag claims.
struct Id3v2Scan {
  std::int64_t offset = 0;
  std::int64_t length = 10;
  TagText text;
  bool want_gain = false;  // set before the first feed: TXXX frames are read too, into gain
  GainText gain;
  // The walk's own state.
  int stage = 0;
  int version = 0;
  int flags = 0;
  std::int64_t frames_end = 0;  // the end of the tag's frames
  std::int64_t frame_at = 0;    // the frame being looked at
  std::int64_t body_size = 0;   // its body's size, as read the syncsafe way in 2.4
  std::int64_t plain_size = 0;  // ... and as a plain number
  int frames = 0;               // frames looked at so far
  char frame_id[5] = {};
  unsigned char frame_flags = 0;
};

constexpr std::int64_t ID3V2_REQUEST_MAX = 64 * 1024;

// Takes the size bytes at scan->offset and moves the walk on; sets length
// to 0 when it is over (tag read, no tag, or a tag that cannot be read).
void id3v2_scan_feed(Id3v2Scan* scan, const unsigned char* bytes, std::size_t size);

// The ID3v2 tag at the start of data, walked in memory (with gain, its TXXX
// frames' loudness fields too).
TagText id3v2_text(const unsigned char* data, std::size_t size, GainText* gain = nullptr);

// The ID3v1 tag held by the last 128 of size bytes, if they begin with "TAG".
TagText id3v1_text(const unsigned char* data, std::size_t size);

// A walk over an MP4 file's tags: moov/udta/meta/ilst (meta under moov too,
// with or without QuickTime's missing version bytes), whose items ©nam,
// ©ART and ©alb each hold a data box of UTF-8 text. It asks for pieces as Id3v2Scan
// does, none longer than MP4_TAG_REQUEST_MAX, passing over other items (a
// cover of megabytes) and the media data unread; at most MP4_TAG_BOXES_MAX
// boxes are looked at.
struct Mp4TagScan {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  TagText text;
  bool want_gain = false;  // set after mp4_tag_scan_start: freeform (----) items are read too, into gain
  GainText gain;
  // The walk's own state.
  std::int64_t file_size = 0;
  int stage = 0;
  int depth = 0;
  std::int64_t ends[4] = {};
  std::uint32_t types[4] = {};
  std::int64_t box_at = 0;
  std::uint32_t box_type = 0;
  std::int64_t box_size = 0, box_header = 0;
  int boxes = 0;
};

constexpr std::int64_t MP4_TAG_REQUEST_MAX = 4096;
constexpr int MP4_TAG_BOXES_MAX = 20000;

// Begins the walk over an MP4 file of file_size bytes.
void mp4_tag_scan_start(Mp4TagScan* scan, std::int64_t file_size);

// Takes the size bytes at scan->offset and moves the walk on; sets length
// to 0 when it is over.
void mp4_tag_scan_feed(Mp4TagScan* scan, const unsigned char* bytes, std::size_t size);

// The MP4 tags of the file held whole in data.
TagText mp4_tag_text(const unsigned char* data, std::size_t size, GainText* gain = nullptr);

// A walk over a Vorbis comment block, fed its bytes in pieces of any size as
// they come (a packet spread over Ogg pages): a vendor string, a count, then
// that many "KEY=value" comments, each length a 32-bit little-endian number.
// The first TITLE, ARTIST and ALBUM (in any case) are kept; a comment longer than
// VORBIS_COMMENT_KEPT_MAX (a cover picture) is passed over, never held.
constexpr std::uint32_t VORBIS_COMMENT_KEPT_MAX = 4096;
struct VorbisCommentScan {
  TagText text;
  bool want_gain = false;  // set before the first feed: the walk goes on for the loudness fields, into gain
  GainText gain;
  bool done = false;  // nothing more is wanted: both found, the block over or unreadable
  // The walk's own state.
  int stage = 0;
  std::uint32_t left = 0;      // bytes still to come of the string being read or passed over
  std::uint32_t comments = 0;  // comments still to come after it
  unsigned char number[4] = {};
  int number_have = 0;
  std::string field;  // the comment being read, when it is short enough to keep
};

void vorbis_comment_feed(VorbisCommentScan* scan, const unsigned char* bytes, std::size_t size);

// How many of the next bytes the walk will pass over unread: the caller may
// skip them and feed what follows.
std::uint32_t vorbis_comment_skippable(const VorbisCommentScan& scan);
void vorbis_comment_skip(VorbisCommentScan* scan, std::uint32_t bytes);

// The Vorbis comment block in data, walked in memory.
TagText vorbis_comment_text(const unsigned char* data, std::size_t size, GainText* gain = nullptr);

// The title from the two tags' fields laid out by format. A field that no
// tag gives is left out with the text that joins it to the next field (to
// the one before it when it is the last), and a field in brackets of its
// own ("%t (%A)") with its brackets and the text before them. When the format holds %t and
// no tag has a title, or nothing is left, the title is fallback (an M3U
// #EXTINF title) or else the file's name, as with the default format.
std::string track_title(const TagText& id3v2, const TagText& id3v1, const char* path,
                        const std::string& format = DEFAULT_TITLE_FORMAT,
                        const std::string& fallback = "");

// Reads only the file's ID3v2 tag (as the walk asks, passing over pictures)
// and its last 128 bytes, or for a file that begins with an MP4 ftyp box its
// MP4 tags, or for an Ogg file the headers of its first pages and its comment
// packet (passing over pictures), and makes the title as track_title does. A
// file that cannot be read counts as one without tags.
std::string read_track_title(const char* path, const std::string& format = DEFAULT_TITLE_FORMAT,
                             const std::string& fallback = "");

// An APEv2 tag's loudness items: tag holds the size bytes that end with the
// tag's 32-byte footer ("APETAGEX"), of which the items are the footer's
// size less itself before it. Pure; fields it cannot read stay empty.
constexpr std::int64_t APE_FOOTER_BYTES = 32;
constexpr std::int64_t APE_TAG_READ_MAX = 64 * 1024;  // a tag's items that are read, at most
GainText ape_gain_text(const unsigned char* tag, std::size_t size);

// A file's tags, read as read_track_title reads them: tags holds the first
// tag's fields (ID3v2, MP4 or the Vorbis comments), id3v1 the last 128
// bytes'. With want_gain the loudness fields are looked for too: in TXXX
// frames, an APEv2 tag at the end (before any ID3v1 tag), the comments and
// MP4 freeform items.
struct TrackTags {
  TagText tags;
  TagText id3v1;
  GainText gain;
};
TrackTags read_track_tags(const char* path, bool want_gain);
// The fields of the same tags, field by field the first tag's over ID3v1's,
// each made clean as clean_title does.
TagText read_tag_text(const char* path);

// Text from elsewhere (a playlist, a program) made a title: control
// characters out, bytes that are no UTF-8 read as ISO-8859-1, spaces at
// either end trimmed, cut to TITLE_MAX_BYTES at a character boundary.
std::string clean_title(const std::string& text);
