// Reading titles from a Vorbis comment block, on bytes fed in pieces.
#include "tags/tags.h"

#include <strings.h>

namespace {

// Walks a Vorbis comment block as a state machine whose position lives in the scan, so a number or
// string can start in one call and end in a later one. Four-byte numbers set lengths and the
// count; COMMENT_LENGTH and COMMENT then alternate until the comments run out or enough is known.
// Instead of feeding bytes, a caller may pass over as many as vorbis_comment_skippable reports.
enum Stage { VENDOR_LENGTH, VENDOR, COUNT, COMMENT_LENGTH, COMMENT, DONE };

void finish(VorbisCommentScan* scan) {
  scan->stage = DONE;
  scan->done = true;
}

// The comment read whole: kept when it is the first of its key.
void take_comment(VorbisCommentScan* scan) {
  const std::string& field = scan->field;
  std::size_t equals = field.find('=');
  if (equals == std::string::npos) return;
  std::string* into = nullptr;
  // The key's length is tested first, so "TITLESORT=x" is no title. "title=Song" has equals at 5
  // and stores "Song"; an empty "TITLE=" leaves room for a later one.
  if (equals == 5 && strncasecmp(field.data(), "TITLE", 5) == 0) into = &scan->text.title;
  if (equals == 6 && strncasecmp(field.data(), "ARTIST", 6) == 0) into = &scan->text.artist;
  if (equals == 5 && strncasecmp(field.data(), "ALBUM", 5) == 0) into = &scan->text.album;
  if (into != nullptr && into->empty()) *into = field.substr(equals + 1);
  if (into == nullptr && scan->want_gain) take_gain_field(&scan->gain, field.substr(0, equals), field.substr(equals + 1));
}

// The next comment, or the end of the block.
void next_comment(VorbisCommentScan* scan) {
  // With gain wanted, full text fields don't end the scan, since gain fields may still follow.
  bool all = !scan->want_gain && !scan->text.title.empty() && !scan->text.artist.empty() &&
             !scan->text.album.empty();
  if (scan->comments == 0 || all) return finish(scan);
  scan->comments -= 1;
  scan->stage = COMMENT_LENGTH;
  scan->number_have = 0;
}

void number_read(VorbisCommentScan* scan) {
  const unsigned char* n = scan->number;
  // Lowest byte first: 05 01 00 00 gives 5 + 256 = 261.
  std::uint32_t value = n[0] | (std::uint32_t{n[1]} << 8) | (std::uint32_t{n[2]} << 16) |
                        (std::uint32_t{n[3]} << 24);
  scan->number_have = 0;
  switch (scan->stage) {
    case VENDOR_LENGTH:
      scan->stage = VENDOR;
      scan->left = value;
      break;
    case COUNT:
      scan->comments = value;
      next_comment(scan);
      break;
    case COMMENT_LENGTH:
      scan->stage = COMMENT;
      scan->left = value;
      scan->field.clear();
      break;
    default:
      break;
  }
}

// A string wholly read or passed over.
void string_done(VorbisCommentScan* scan) {
  if (scan->stage == VENDOR) {
    scan->stage = COUNT;
    scan->number_have = 0;
    return;
  }
  take_comment(scan);
  scan->field.clear();
  next_comment(scan);
}

bool kept(const VorbisCommentScan& scan) {
  return scan.stage == COMMENT && scan.field.size() + scan.left <= VORBIS_COMMENT_KEPT_MAX;
}

}  // namespace

void vorbis_comment_feed(VorbisCommentScan* scan, const unsigned char* bytes, std::size_t size) {
  std::size_t i = 0;
  while (i < size && scan->stage != DONE) {
    if (scan->stage == VENDOR || scan->stage == COMMENT) {
      // Bounded by left, so bytes of the next number are never taken into this string.
      std::size_t take = size - i < scan->left ? size - i : scan->left;
      if (kept(*scan)) scan->field.append(reinterpret_cast<const char*>(bytes + i), take);
      i += take;
      scan->left -= static_cast<std::uint32_t>(take);
      if (scan->left == 0) string_done(scan);
      continue;
    }
    scan->number[scan->number_have++] = bytes[i++];
    if (scan->number_have == 4) number_read(scan);
  }
  // A string of length 0 is done without a byte of it.
  while ((scan->stage == VENDOR || scan->stage == COMMENT) && scan->left == 0) string_done(scan);
}

std::uint32_t vorbis_comment_skippable(const VorbisCommentScan& scan) {
  if (scan.stage == VENDOR || (scan.stage == COMMENT && !kept(scan))) return scan.left;
  return 0;
}

void vorbis_comment_skip(VorbisCommentScan* scan, std::uint32_t bytes) {
  // A count beyond the skippable bytes is ignored whole, leaving the scan unchanged.
  if (bytes == 0 || bytes > vorbis_comment_skippable(*scan)) return;
  scan->left -= bytes;
  if (scan->left == 0) string_done(scan);
}

// If data ends early, the comments completed so far still count; one cut short is dropped. A null
// gain also allows the early stop in next_comment.
TagText vorbis_comment_text(const unsigned char* data, std::size_t size, GainText* gain) {
  VorbisCommentScan scan;
  scan.want_gain = gain != nullptr;
  vorbis_comment_feed(&scan, data, size);
  if (gain != nullptr) *gain = scan.gain;
  return scan.text;
}
