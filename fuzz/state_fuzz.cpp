// The state file's parser over arbitrary bytes: whatever it accepts is
// written back as text that reads the same, and a text cut at any length
// short of its end is refused; resuming from it stays inside the track list.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "playlist/playlist.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PlayState state;
  if (!parse_state(data, size, &state)) return 0;
  fuzz::require(state.entry >= 1 && state.entry <= STATE_ENTRIES_MAX, "an entry outside its range");
  fuzz::require(state.order.size() <= static_cast<std::size_t>(STATE_ENTRIES_MAX), "too long an order");
  std::string text = state_text(state);
  PlayState again;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  fuzz::require(parse_state(bytes, text.size(), &again), "its own text refused");
  fuzz::require(again.playlist == state.playlist && again.entry == state.entry && again.file == state.file &&
                    again.shuffled == state.shuffled && again.order == state.order,
                "its own text read otherwise");
  if (text.size() < 4096) {
    for (std::size_t cut = 0; cut < text.size(); ++cut) {
      PlayState part;
      fuzz::require(!parse_state(bytes, cut, &part), "a text cut short accepted");
    }
  }
  // Resuming in a list of three, one of them perhaps the recorded file.
  static char a[] = "/a.mp3", b[] = "/b.mp3";
  std::string file = state.file;
  track_list = {a, file.empty() ? b : file.data(), b};
  track_count = 3;
  Resume resume = resume_point(state);
  fuzz::require(resume.next >= 0 && resume.next < track_count, "resumed outside the list");
  fuzz::require(resume.after >= -1 && resume.after < track_count, "found outside the list");
  fuzz::require((resume.how == Resume::GONE) == (resume.after < 0), "gone and found at once");
  track_list.clear();
  track_count = 0;
  return 0;
}
