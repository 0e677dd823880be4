// The outputs, as the stream sees them: the streaming thread (and each feed)
// hands every output of its stream the bytes under that output's lock,
// never waiting on a network; each output's own thread (sender.cpp) sends
// them.
#include <algorithm>
#include <chrono>

#include "output/outputs_state.h"
#include "platform/platform.h"

namespace {

// Bytes of the stream are kept in pieces of about this much.
constexpr std::size_t PIECE_BYTES = 16 * 1024;
// How long the end waits for what is queued to go out.
constexpr int FLUSH_MS = 3000;

// Adds bytes to what waits for the output, in pieces of about PIECE_BYTES.
void queue_bytes(Output* o, const unsigned char* bytes, std::size_t length) {
  if (length == 0) return;
  if (o->queue.empty() || o->queue.back().kind != Item::BYTES || o->queue.back().bytes.size() >= PIECE_BYTES) {
    o->queue.emplace_back();
    o->queue.back().bytes.reserve(std::max(PIECE_BYTES, length));
  }
  o->queue.back().bytes.insert(o->queue.back().bytes.end(), bytes, bytes + length);
  o->queued += static_cast<std::int64_t>(length);
}

void queue_title(Output* o, const std::string& title) {
  if (!o->settings.titles || title.empty()) return;
  Item item;
  item.kind = Item::TITLE;
  item.title = title;
  o->queue.push_back(std::move(item));
}

}  // namespace

// Never destroyed: at the end an output's thread may be held in a login
// that has not timed out yet, and is left behind.
Station& station = *new Station;

void start_outputs(const std::vector<OutputSettings>& outputs) {
  if (station.started || outputs.empty()) return;
  station.started = true;
  for (const OutputSettings& settings : outputs) {
    while (station.streams.size() <= static_cast<std::size_t>(settings.stream))
      station.streams.push_back(std::make_unique<Stream>());
    auto o = std::make_unique<Output>();
    o->settings = settings;
    o->prefix = "[" + settings.name + "] ";
    o->figures.name = settings.name;
    if (settings.titles) o->titles = start_title_sender(settings.title_route, settings.password, o->prefix);
    show(o.get(), true);
    station.outputs.push_back(std::move(o));
  }
  for (auto& o : station.outputs) {
    hold_signals_for_new_thread();
    o->thread = std::thread(run_output, o.get());
    release_signals_after_new_thread();
  }
}

bool streaming_to_outputs() { return station.started; }

int open_outputs() {
  // The station's own stream begins afresh; a feed's begins with its next track.
  Stream& own = *station.streams[0];
  own.at_block_end = true;
  own.lead_in.clear();
  own.lead_in_fresh = false;
  std::vector<int> attempts;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    attempts.push_back(o->attempts);
    o->wanted = true;
    o->wake.notify_all();
  }
  bool first = !station.opened_once;
  station.opened_once = true;
  int code = 0;
  bool any = false;
  for (std::size_t i = 0; i < station.outputs.size(); ++i) {
    Output* o = station.outputs[i].get();
    std::unique_lock<std::mutex> held(o->lock);
    // Each output's attempt is waited for, as one output's login is: the
    // track begins on every output that can take it. The first-login rule
    // holds for the station as a whole.
    while (o->phase != Phase::GONE && o->attempts == attempts[i]) {
      report_waiting("Logging in to " + o->settings.target.host);
      o->wake.wait_for(held, std::chrono::milliseconds(wait_slice_ms(1000)));
    }
    any = any || (first ? o->first_login == 1 : o->phase != Phase::GONE);
    if (code == 0) code = o->last_code != 0 ? o->last_code : -4;
  }
  return any ? 0 : code;
}

void close_outputs() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    o->wanted = false;
    o->wake.notify_all();
  }
}

void stop_outputs() {
  if (!station.started) return;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    o->stopping = true;
    o->wake.notify_all();
  }
  // What waits is given a moment to go out; a connection that takes longer is cut.
  MsCount until = ms_count() + FLUSH_MS;
  for (auto& o : station.outputs) {
    for (;;) {
      {
        std::lock_guard<std::mutex> held(o->lock);
        if (o->queue.empty() || o->connection.socket < 0) break;
      }
      if (static_cast<std::int32_t>(until - ms_count()) <= 0) {
        std::lock_guard<std::mutex> held(o->lock);
        o->queue.clear();
        if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
        break;
      }
      sleep_ms(20);
    }
  }
  // A thread still held in a login is left behind; the others end.
  MsCount give_up = ms_count() + FLUSH_MS;
  for (auto& o : station.outputs) {
    for (;;) {
      {
        std::lock_guard<std::mutex> held(o->lock);
        if (o->done) break;
        if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
      }
      if (static_cast<std::int32_t>(give_up - ms_count()) <= 0) break;
      sleep_ms(10);
    }
    std::lock_guard<std::mutex> held(o->lock);
    if (o->done) {
      o->thread.join();
      stop_title_sender(o->titles);
      o->titles = nullptr;
    } else {
      o->thread.detach();
    }
  }
}

bool outputs_running() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->phase != Phase::GONE) return true;
  }
  return false;
}

bool outputs_send(int index, const unsigned char* bytes, std::size_t length) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  bool any = false;
  bool joinable = stream.at_block_end;
  stream.at_block_end = false;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    any = any || o->phase != Phase::GONE;
    if (o->settings.stream != index) continue;
    if (o->phase == Phase::JOINING && joinable && o->wanted) {
      // A track that begins with its own lead-in needs none from before.
      if (!stream.lead_in_fresh) queue_bytes(o.get(), stream.lead_in.data(), stream.lead_in.size());
      {
        std::lock_guard<std::mutex> title_held(station.title_lock);
        queue_title(o.get(), station.title);
      }
      o->pushed_ms = o->sent_ms = stream.total_ms;
      set_phase(o.get(), Phase::STREAMING);
    }
    if (o->phase != Phase::STREAMING) continue;
    queue_bytes(o.get(), bytes, length);
    if (o->queued > o->settings.behind_bytes && !o->behind) {
      // Its server takes the stream too slowly: its send is cut short, and it logs in again.
      o->behind = true;
      drop_queue(o.get());
      if (o->connection.socket >= 0) interrupt_socket(o->connection.socket);
    }
    o->wake.notify_all();
  }
  return any;
}

void outputs_block_sent(int index, double total_ms, double lead_ms) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  stream.at_block_end = true;
  stream.lead_in_fresh = false;
  stream.total_ms = total_ms;
  stream.lead_ms = lead_ms;
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->settings.stream != index || o->phase != Phase::STREAMING) continue;
    Item item;
    item.kind = Item::BLOCK_END;
    item.total_ms = total_ms;
    o->pushed_ms = total_ms;
    o->queue.push_back(std::move(item));
    o->wake.notify_all();
  }
}

void outputs_lead_in(int index, const unsigned char* bytes, std::size_t length, bool first) {
  Stream& stream = *station.streams[static_cast<std::size_t>(index)];
  if (first) {
    stream.lead_in.clear();
    stream.lead_in_fresh = true;
  }
  stream.lead_in.insert(stream.lead_in.end(), bytes, bytes + length);
}

void outputs_title(const std::string& title) {
  {
    std::lock_guard<std::mutex> held(station.title_lock);
    station.title = title;
  }
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->phase != Phase::STREAMING) continue;
    queue_title(o.get(), title);
    o->wake.notify_all();
  }
}

void outputs_title_again() {
  for (auto& o : station.outputs) {
    std::lock_guard<std::mutex> held(o->lock);
    if (o->titles != nullptr) send_title_again_to(o->titles);
  }
}
