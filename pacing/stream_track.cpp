// Streaming one file at the pace at which it plays.
//
// The file is read whole and walked frame by frame; each frame's playing time
// (its samples at its sample rate) goes into lead_ms. Once lead_ms reaches
// buffer_ms, everything since the previous block goes out in one send and the
// thread sleeps buffer_ms. After the sleep the clock is read and the whole
// time since the previous reading (printing, sending, sleeping, reading
// files: everything) is taken off lead_ms, so the audio sent keeps to the
// wall clock however long each sleep really lasts.
#include "pacing/pacing.h"

#include <vector>

#include "mpeg/mpeg.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"

int buffer_ms = 250;
double lead_ms = 0;
std::int64_t bytes_sent = 0;

namespace {

const char* const VERSION_LABELS[4] = {"1.0", "2.0", "2.5", "???"};

MsCount last_reading = 0;
bool clock_running = false;  // false from a login until its first block goes out

// The position as a whole percentage of the size, in a width that cannot overflow.
int percent_of(std::int64_t position, std::int64_t size) {
  return static_cast<int>(static_cast<unsigned __int128>(position) * 100 /
                          static_cast<unsigned __int128>(size));
}

// Shows the status line and sends the bytes from start to end of the file's
// data. On failure reports the kick, closes the connection and returns false.
bool send_block(const std::vector<unsigned char>& data, std::int64_t start, std::int64_t end) {
  // The first block after a login starts the clock: the listeners' time
  // begins with it, not with the reading of the first file.
  if (!clock_running) {
    last_reading = ms_count();
    clock_running = true;
  }
  std::int64_t size = static_cast<std::int64_t>(data.size());
  int version = frame_header.version >= 0 && frame_header.version < 3 ? frame_header.version : 3;
  print_status("MPEG %s Layer %d (%d kbit/s), Position %lld (%d %%), Blocksize %lld",
              VERSION_LABELS[version], frame_header.layer, frame_kbps,
              static_cast<long long>(end), percent_of(end, size),
              static_cast<long long>(end - start));
  std::size_t length = static_cast<std::size_t>(end - start);
  if (send_bytes(server_connection, data.data() + start, length, SEND_TIMEOUT_MS) < 0) {
    print_event("Server kicked us out, damn.\n");
    close_connection(&server_connection);
    return false;
  }
  bytes_sent += end - start;
  return true;
}

// Takes off lead_ms the time since the previous reading; unsigned arithmetic
// makes the counter's wrap harmless.
void charge_elapsed_time() {
  MsCount now = ms_count();
  lead_ms -= static_cast<double>(static_cast<MsCount>(now - last_reading));
  last_reading = now;
}

bool skip_requested() {
  if (!key_waiting()) return false;
  int key = read_key();
  return key == 'n' || key == 'N';
}

}  // namespace

void restart_pace_clock() { clock_running = false; }

int stream_track(int index) {
  if (index < 0 || index >= track_count) return -1;
  clear_status();
  print_event("%d - Playing file: %s\n", index + 1, track_list[index]);

  std::vector<unsigned char> data;
  std::int64_t size = read_regular_file(track_list[index], data);
  if (size < 0) {
    print_event("Error opening!\n");
    return -2;
  }

  const unsigned char* begin = data.data();
  std::int64_t block_start = 0;
  // A leading tag is passed over by the search but still sent with the first block.
  std::int64_t pos = id3v2_tag_length(begin, size);
  bool has_audio = false;
  while (pos < size) {
    int length = -1;
    const unsigned char* header = find_frame(begin + pos, size - pos, &length);
    if (header == nullptr) break;
    pos = header - begin;
    if (frame_kbps == 0) {
      print_event("bad mpeg header!\n");
      pos += 1;
      continue;
    }
    has_audio = true;
    lead_ms += frame_duration_ms(frame_header);
    // A last frame that claims more than the data holds ends at the data's end.
    pos = (size - pos > length) ? pos + length : size;
    if (buffer_ms > lead_ms) continue;

    if (!send_block(data, block_start, pos)) return 0;
    block_start = pos;
    sleep_ms(buffer_ms);
    charge_elapsed_time();
    if (skip_requested()) return 0;
  }

  // The end of the data: the rest goes out now, with no sleep; its playing
  // time stays in lead_ms and is charged at the next block's reading.
  if (has_audio && block_start < size) send_block(data, block_start, size);
  return 0;
}
