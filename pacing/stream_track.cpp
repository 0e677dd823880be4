// Streaming one file at the pace at which it plays.
//
// The file is read through a window of bounded size and walked frame by
// frame; each frame's playing time (its samples at its sample rate) goes into
// lead_ms. Once lead_ms reaches buffer_ms, everything since the previous
// block goes out in one send and the thread sleeps until all but
// WAKE_MARGIN_MS of the audio handed over has played (a little over buffer_ms
// on average). After the sleep the clock is read and the whole time since the
// previous reading (printing, sending, sleeping, reading files: everything)
// is taken off lead_ms, so the audio sent keeps to the wall clock however
// long each sleep really lasts.
#include "pacing/pacing.h"

#include <algorithm>

#include "mpeg/mpeg.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "report/report.h"
#include "server_link/server_link.h"
#include "tags/tags.h"

int buffer_ms = 250;
double lead_ms = 0;
std::int64_t bytes_sent = 0;
bool track_titles = true;
std::int64_t window_bytes = DEFAULT_WINDOW_BYTES;

namespace {

const char* const VERSION_LABELS[4] = {"1.0", "2.0", "2.5", "???"};

// What the walk keeps in the window ahead of its position: a free-format
// frame and the header after it (a header alone for other frames).
constexpr std::int64_t LOOKAHEAD_BYTES = FREE_FORMAT_LONGEST + 4;

// How long before the listeners would run out of audio the thread wakes: room
// for a late wake-up (a loaded machine) without a gap at the listeners.
constexpr double WAKE_MARGIN_MS = 3;

// In microseconds: whole milliseconds would round every block's charge.
std::int64_t last_reading = 0;
bool clock_running = false;  // false from a login until its first block goes out
// lead_ms before the frames of the block being gathered: what it goes back to
// when that block cannot be sent, since its audio never played anywhere.
double lead_before_block = 0;

// The track's title goes to the server with its first block, and again with
// the first block after every login.
std::string track_title_now;
bool title_due = false;

// The position as a whole percentage of the size, in a width that cannot overflow.
int percent_of(std::int64_t position, std::int64_t size) {
  return static_cast<int>(static_cast<unsigned __int128>(position) * 100 /
                          static_cast<unsigned __int128>(size));
}

std::int64_t window_end(const FileWindow& file) {
  return file.start + static_cast<std::int64_t>(file.data.size());
}

// The lookahead, for windows too small to hold the whole of it.
std::int64_t lookahead(const FileWindow& file) {
  return std::max<std::int64_t>(8, std::min(LOOKAHEAD_BYTES, file.capacity / 2));
}

// Makes the window hold `need` bytes from pos, or every byte to the data's
// end, keeping the block gathered since block_start where it fits too, so
// that the block goes out from the window without being read again.
void hold(FileWindow& file, std::int64_t block_start, std::int64_t pos, std::int64_t need) {
  std::int64_t end = window_end(file);
  if (pos >= file.start && end - pos >= need) return;
  if (end >= file.size && pos >= file.start) return;
  std::int64_t keep = std::max(block_start, file.start);
  slide_window(&file, pos + need - keep <= file.capacity ? keep : pos);
}

enum class Sent { WHOLE, CONNECTION_LOST, DATA_ENDED };

// Sends the bytes from start to end of the file, from the window where it
// holds them; a block longer than the window (a cover picture in a tag)
// goes out in pieces, the window sliding over it, all within SEND_TIMEOUT_MS.
Sent send_bytes_of(FileWindow& file, std::int64_t start, std::int64_t end) {
  MsCount deadline = ms_count() + SEND_TIMEOUT_MS;
  while (start < end) {
    if (start < file.start || start >= window_end(file)) {
      if (slide_window(&file, start) <= start) return Sent::DATA_ENDED;  // cut since read
    }
    std::int64_t stop = std::min(end, window_end(file));
    const unsigned char* bytes = file.data.data() + (start - file.start);
    int left_ms = std::max(0, static_cast<std::int32_t>(deadline - ms_count()));
    if (send_bytes(server_connection, bytes, static_cast<std::size_t>(stop - start), left_ms) < 0)
      return Sent::CONNECTION_LOST;
    bytes_sent += stop - start;
    start = stop;
  }
  return Sent::WHOLE;
}

// Shows the status line and sends the bytes from start to end of the file.
// On failure reports the kick, closes the connection and returns false; also
// false when the file was cut shorter than the block.
bool send_block(FileWindow& file, std::int64_t start, std::int64_t end) {
  // The first block after a login starts the clock: the listeners' time
  // begins with it, not with the reading of the first file.
  if (!clock_running) {
    last_reading = us_count();
    clock_running = true;
  }
  int version = frame_header.version >= 0 && frame_header.version < 3 ? frame_header.version : 3;
  print_status("MPEG %s Layer %d (%d kbit/s), Position %lld (%d %%), Blocksize %lld",
               VERSION_LABELS[version], frame_header.layer, frame_kbps,
               static_cast<long long>(end), percent_of(end, file.size),
               static_cast<long long>(end - start));
  Sent sent = send_bytes_of(file, start, end);
  if (sent == Sent::CONNECTION_LOST) {
    print_event("Server kicked us out, damn.\n");
    close_connection(&server_connection);
    lead_ms = lead_before_block;
  } else {
    lead_before_block = lead_ms;
  }
  if (sent == Sent::WHOLE && title_due) {
    post_title(track_title_now);
    title_due = false;
  }
  return sent == Sent::WHOLE;
}

// Takes off lead_ms the time since the previous reading. Time owed beyond one block (the process
// was stopped, a send or a read held it up) is forgiven: sent at once it
// would reach the server, and every listener, as one burst.
void charge_elapsed_time() {
  std::int64_t now = us_count();
  lead_ms -= static_cast<double>(now - last_reading) / 1000.0;
  last_reading = now;
  if (lead_ms < -buffer_ms) {
    clear_status();
    print_event("Fell behind by %.1f s: going on at the normal pace, not catching up.\n",
                (-buffer_ms - lead_ms) / 1000.0);
    lead_ms = -buffer_ms;
  }
  lead_before_block = lead_ms;
}

// Sleeps until the audio handed over has all but WAKE_MARGIN_MS played: the
// next block then leaves before the listeners' side runs dry, however late
// within the margin the wake-up comes.
void sleep_until_due() {
  double played_ms = static_cast<double>(us_count() - last_reading) / 1000.0;
  sleep_ms(static_cast<int>(lead_ms - played_ms - WAKE_MARGIN_MS));
}

// SIGUSR1 skips as the key 'n' does, with or without a terminal.
bool skip_requested() {
  if (take_skip_request()) return true;
  if (!key_waiting()) return false;
  int key = read_key();
  return key == 'n' || key == 'N';
}

// Walks the file frame by frame and sends it in blocks at its pace.
void walk_track(FileWindow& file) {
  std::int64_t block_start = 0;
  // A leading tag is passed over by the search but still sent with the first
  // block. The window holds its 10-byte header whenever the file does.
  std::int64_t pos = id3v2_tag_length(file.data.data(), file.size);
  bool has_audio = false;
  bool bad_header_told = false;
  int free_format_learned = 0;  // the unpadded length of the last free-format frame
  while (pos < file.size) {
    hold(file, block_start, pos, lookahead(file));
    std::int64_t end = window_end(file);
    if (pos >= end) break;  // the file was cut
    int length = -1;
    const unsigned char* header =
        find_frame(file.data.data() + (pos - file.start), end - pos, &length);
    if (header == nullptr) {
      if (end >= file.size) break;
      // The window's last three bytes may begin a header that it cuts.
      pos = std::max(pos + 1, end - 3);
      continue;
    }
    pos = file.start + (header - file.data.data());
    if (frame_kbps == 0) {
      // Free format (bitrate index 0): the frame ends where the next one begins.
      length = -1;
      if (frame_header.bitrate_index == 0) {
        hold(file, block_start, pos, LOOKAHEAD_BYTES);
        end = window_end(file);
        length = free_format_length(file.data.data() + (pos - file.start), end - pos,
                                    free_format_learned);
        if (length < 0 && end >= file.size && free_format_learned > 0)
          length = free_format_learned + padding_bytes(frame_header);  // the last frame
      }
      if (length < 0) {
        if (!bad_header_told) print_event("bad mpeg header!\n");
        bad_header_told = true;
        pos += 1;
        continue;
      }
      free_format_learned = length - padding_bytes(frame_header);
    }
    has_audio = true;
    lead_ms += frame_duration_ms(frame_header);
    // A last frame that claims more than the data holds ends at the data's end.
    pos = (file.size - pos > length) ? pos + length : file.size;
    if (buffer_ms > lead_ms) continue;

    if (!send_block(file, block_start, pos)) return;
    block_start = pos;
    sleep_until_due();
    charge_elapsed_time();
    report_block(bytes_sent, lead_ms);
    if (skip_requested()) {
      report_skip();
      return;
    }
  }

  // The end of the data: the rest goes out now, with no sleep; its playing
  // time stays in lead_ms and is charged at the next block's reading.
  if (has_audio && block_start < file.size) send_block(file, block_start, file.size);
}

}  // namespace

void restart_pace_clock() {
  clock_running = false;
  lead_ms = 0;
  lead_before_block = 0;
  title_due = !track_title_now.empty();
}

int stream_track(int index) {
  if (index < 0 || index >= track_count) return -1;
  clear_status();
  print_event("%d - Playing file: %s\n", index + 1, escape_controls(track_list[index]).c_str());

  FileWindow file;
  if (open_window(track_list[index], window_bytes, &file) < 0) {
    print_event("Error opening!\n");
    return -2;
  }
  if (track_titles) {
    track_title_now = read_track_title(track_list[index]);
    title_due = true;
    print_event("   Title: %s\n", track_title_now.c_str());
  }
  report_track(index + 1, track_titles ? track_title_now : std::string(track_list[index]));
  walk_track(file);
  close_window(&file);
  return 0;
}
