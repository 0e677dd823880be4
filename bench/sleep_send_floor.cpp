// The floor of the pacing job: what sending a file's bytes at their pace
// costs with nothing else done. Sends bytes_per_second × block_ms of the file
// per block over TCP, one send per block, sleeping to an absolute deadline
// every block_ms (a fraction allowed), at the real-time priority torvane
// asks for; no parsing, no output, no login.
//
//   sleep_send_floor HOST PORT FILE BLOCK_MS BYTES_PER_SECOND
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT FILE BLOCK_MS BYTES_PER_SECOND\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  double block_ms = std::atof(argv[4]);
  double bytes_per_ms = std::atof(argv[5]) / 1000.0;
  long block_ns = static_cast<long>(block_ms * 1e6);

  sched_param param{};
  param.sched_priority = 10;
  sched_setscheduler(0, SCHED_FIFO, &param);

  int sock = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[2])));
  inet_pton(AF_INET, argv[1], &peer.sin_addr);
  if (connect(sock, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return 1;
  int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

  timespec deadline{};
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  std::size_t sent = 0;
  for (long block = 1; sent < data.size(); ++block) {
    std::size_t due = static_cast<std::size_t>(static_cast<double>(block) * block_ms * bytes_per_ms);
    if (due > data.size()) due = data.size();
    if (due > sent && send(sock, data.data() + sent, due - sent, MSG_NOSIGNAL) < 0) return 1;
    sent = due;
    deadline.tv_nsec += block_ns;
    deadline.tv_sec += deadline.tv_nsec / 1000000000;
    deadline.tv_nsec %= 1000000000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr);
  }
  close(sock);
  return 0;
}
