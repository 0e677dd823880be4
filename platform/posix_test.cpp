// The real platform: the clock and sleep against real time and signals,
// sockets over loopback, the priority in a child of its own, and the keyboard
// on a real pseudo-terminal driven the way a shell with job control drives it.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

std::int64_t monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Counts SIGALRM (or another signal) while installed, without SA_RESTART so
// that blocking calls see EINTR.
volatile sig_atomic_t signals_seen = 0;
void count_signal(int) { signals_seen = signals_seen + 1; }

class CountedSignal {
 public:
  explicit CountedSignal(int signal_number) : number(signal_number) {
    signals_seen = 0;
    struct sigaction action {};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    sigaction(number, &action, &before);
  }
  ~CountedSignal() {
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(number, &before, nullptr);
  }

 private:
  int number;
  struct sigaction before {};
};

// SIGALRM after first_ms, then every every_ms (0: once).
void alarm_after(int first_ms, int every_ms) {
  itimerval timer{};
  timer.it_value.tv_sec = first_ms / 1000;
  timer.it_value.tv_usec = (first_ms % 1000) * 1000;
  timer.it_interval.tv_sec = every_ms / 1000;
  timer.it_interval.tv_usec = (every_ms % 1000) * 1000;
  setitimer(ITIMER_REAL, &timer, nullptr);
}

TEST(Clock, CountsMillisecondsOfTheMonotonicClockIn32Bits) {
  std::uint64_t reference_ms = static_cast<std::uint64_t>(monotonic_us() / 1000);
  MsCount count = ms_count();
  EXPECT_LE(static_cast<MsCount>(count - static_cast<MsCount>(reference_ms)), 2u);
}

TEST(Clock, MovesWithASleep) {
  MsCount before = ms_count();
  sleep_ms(120);
  MsCount elapsed = ms_count() - before;
  EXPECT_GE(elapsed, 120u);
  EXPECT_LT(elapsed, 620u);
}

TEST(Sleep, LastsAtLeastAsAskedWhenSignalsArrive) {
  struct Row {
    const char* name;
    int sleep_ms;
    int first_signal_ms;
    int every_ms;
    int least_signals;
  };
  const Row rows[] = {
      {"no signal", 80, 0, 0, 0},
      {"one signal early", 150, 20, 0, 1},
      {"one signal near the end", 150, 140, 0, 1},
      {"a signal every 15 ms", 200, 15, 15, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountedSignal counted(SIGALRM);
    if (row.first_signal_ms > 0) alarm_after(row.first_signal_ms, row.every_ms);
    std::int64_t start = monotonic_us();
    sleep_ms(row.sleep_ms);
    std::int64_t elapsed_us = monotonic_us() - start;
    alarm_after(0, 0);
    EXPECT_GE(elapsed_us, row.sleep_ms * 1000LL);
    EXPECT_LT(elapsed_us, (row.sleep_ms + 500) * 1000LL);
    EXPECT_GE(signals_seen, row.least_signals);
  }
}

TEST(Sleep, NothingOrLessReturnsAtOnce) {
  std::int64_t start = monotonic_us();
  sleep_ms(0);
  sleep_ms(-100);
  EXPECT_LT(monotonic_us() - start, 50000);
}

// calendar_seconds against the real-time clock, read at a moment whose
// fraction of a second is inside [low, high).
TEST(Calendar, SecondsAreRoundedToTheNearest) {
  struct Row {
    const char* name;
    long low_ms, high_ms;
    int added;
  };
  const Row rows[] = {
      {"early in a second: down", 50, 400, 0},
      {"late in a second: up", 600, 950, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    bool measured = false;
    for (int attempt = 0; attempt < 100 && !measured; ++attempt) {
      timespec before{}, after{};
      clock_gettime(CLOCK_REALTIME, &before);
      std::int64_t seconds = calendar_seconds();
      clock_gettime(CLOCK_REALTIME, &after);
      long ms = before.tv_nsec / 1000000;
      if (before.tv_sec != after.tv_sec || ms < row.low_ms || ms >= row.high_ms ||
          after.tv_nsec / 1000000 >= row.high_ms) {
        sleep_ms(30);
        continue;
      }
      measured = true;
      EXPECT_EQ(seconds, before.tv_sec + row.added);
    }
    EXPECT_TRUE(measured);
  }
}

// Runs raise_thread_priority in a child with the given limits, as the given
// user, and reports what the child ended up with.
struct Outcome {
  int policy = -1;
  int priority = -1;
  int nice = 99;
  int printed = -1;  // bytes the call wrote to standard output and error
  bool limits_set = false;  // raising a hard limit needs a privilege root may lack
};

Outcome raise_priority_in_child(rlim_t rtprio_limit, rlim_t nice_limit, int start_nice, bool drop) {
  int report[2];
  if (pipe(report) != 0) return {};
  pid_t child = fork();
  if (child == 0) {
    close(report[0]);
    setpriority(PRIO_PROCESS, 0, start_nice);
    rlimit rt{rtprio_limit, rtprio_limit};
    rlimit nice{nice_limit, nice_limit};
    bool limits_set = setrlimit(RLIMIT_RTPRIO, &rt) == 0 && setrlimit(RLIMIT_NICE, &nice) == 0;
    if (drop && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    int output[2];
    if (pipe(output) != 0) _exit(3);
    dup2(output[1], STDOUT_FILENO);
    dup2(output[1], STDERR_FILENO);
    close(output[1]);
    fcntl(output[0], F_SETFL, O_NONBLOCK);
    raise_thread_priority();
    std::fflush(nullptr);
    Outcome outcome;
    outcome.limits_set = limits_set;
    outcome.policy = sched_getscheduler(0);
    sched_param param{};
    sched_getparam(0, &param);
    outcome.priority = param.sched_priority;
    outcome.nice = getpriority(PRIO_PROCESS, 0);
    char spill[256];
    ssize_t got = read(output[0], spill, sizeof spill);
    outcome.printed = got > 0 ? static_cast<int>(got) : 0;
    ssize_t sent = write(report[1], &outcome, sizeof outcome);
    _exit(sent == sizeof outcome ? 0 : 4);
  }
  close(report[1]);
  Outcome outcome;
  ssize_t got = read(report[0], &outcome, sizeof outcome);
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (got != sizeof outcome) return {};
  return outcome;
}

// One row per test, so that a row whose limits cannot be set up here shows
// as skipped, by name, instead of passing unseen.
struct PriorityRow {
  const char* name;
  bool drop;  // run as an ordinary user
  rlim_t rtprio_limit;
  rlim_t nice_limit;  // allows nice down to 20 - limit
  int start_nice;
  int policy;
  int least_priority, most_priority;  // most -1: half the top level
  int nice;
};

const PriorityRow PRIORITY_ROWS[] = {
    {"PrivilegedRealTimeWellBelowTheTop", false, 0, 0, 0, SCHED_FIFO, 1, -1, 0},
    {"RealTimeAllowedUpTo5", true, 5, 0, 0, SCHED_FIFO, 5, 5, 0},
    {"NoRealTimeNiceAllowedToMinus10", true, 0, 30, 0, SCHED_OTHER, 0, 0, -10},
    {"NoRealTimeFromNice10AllowedTo5", true, 0, 15, 10, SCHED_OTHER, 0, 0, 5},
    {"NothingAllowedUnchanged", true, 0, 0, 0, SCHED_OTHER, 0, 0, 0},
    {"NothingAllowedFromNice7Unchanged", true, 0, 0, 7, SCHED_OTHER, 0, 0, 7},
};

// Names the row in test names and messages (not its bytes).
void PrintTo(const PriorityRow& row, std::ostream* out) { *out << row.name; }

class Priority : public testing::TestWithParam<PriorityRow> {};

TEST_P(Priority, RealTimeAtAModestLevelOrTheBestNiceLevelAllowed) {
  const PriorityRow& row = GetParam();
  if (geteuid() != 0) GTEST_SKIP() << "the cases set limits only root may raise";
  Outcome outcome = raise_priority_in_child(row.rtprio_limit, row.nice_limit, row.start_nice, row.drop);
  if (!outcome.limits_set && outcome.printed >= 0) GTEST_SKIP() << "the limits cannot be raised here";
  int most = row.most_priority < 0 ? sched_get_priority_max(SCHED_FIFO) / 2 : row.most_priority;
  EXPECT_EQ(outcome.policy, row.policy);
  EXPECT_GE(outcome.priority, row.least_priority);
  EXPECT_LE(outcome.priority, most);
  if (row.policy == SCHED_OTHER) {
    EXPECT_EQ(outcome.nice, row.nice);
  }
  EXPECT_EQ(outcome.printed, 0) << "never a message";
}

INSTANTIATE_TEST_SUITE_P(Rows, Priority, testing::ValuesIn(PRIORITY_ROWS),
                         [](const testing::TestParamInfo<PriorityRow>& info) { return info.param.name; });

// Sockets over loopback.

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A listening socket on a free loopback port.
struct Listener {
  explicit Listener(int backlog = 4) {
    handle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(0);
    bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(handle, backlog);
    socklen_t length = sizeof address;
    getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
  }
  ~Listener() { close(handle); }
  int handle = -1;
  int port = 0;
};

NetAddress loopback_address(int port) {
  std::vector<NetAddress> addresses;
  resolve_host("127.0.0.1", static_cast<std::uint16_t>(port), &addresses);
  return addresses.at(0);
}

TEST(Sockets, ResolveGivesIpv4InNetworkOrder) {
  std::vector<NetAddress> addresses;
  ASSERT_TRUE(resolve_host("127.0.0.1", 8001, &addresses));
  const auto* first = reinterpret_cast<const sockaddr_in*>(addresses.at(0).bytes);
  EXPECT_EQ(first->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(first->sin_port, htons(8001));
  ASSERT_TRUE(resolve_host("localhost", 8001, &addresses));
  bool loopback_found = false;
  for (const NetAddress& address : addresses) {
    if (address.family == AF_INET) {
      loopback_found |=
          ntohl(reinterpret_cast<const sockaddr_in*>(address.bytes)->sin_addr.s_addr) >> 24 == 127u;
    }
  }
  EXPECT_TRUE(loopback_found);
  EXPECT_FALSE(resolve_host(std::string(5000, 'h').c_str(), 8001, &addresses))
      << "over the name limit";
  EXPECT_FALSE(resolve_host("", 8001, &addresses));
}

TEST(Sockets, ConnectsAndIsRefused) {
  Listener listener;
  int handle = open_stream_socket(loopback_address(listener.port));
  ASSERT_GE(handle, 0);
  EXPECT_EQ(connect_socket(handle, loopback_address(listener.port), 2000), 0);
  close_socket(handle);

  int closed_port;
  {
    Listener gone;
    closed_port = gone.port;
  }
  handle = open_stream_socket(loopback_address(closed_port));
  EXPECT_LT(connect_socket(handle, loopback_address(closed_port), 2000), 0);
  close_socket(handle);
}

TEST(Sockets, ConnectInterruptedBySignalStillCompletes) {
  // A listener whose queue is full holds a new connection back until
  // something is accepted, long enough for a signal to land in connect.
  Listener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(listener.port);
    connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  std::atomic<bool> done{false};
  std::thread acceptor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    while (!done) {
      pollfd entry{listener.handle, POLLIN, 0};
      if (poll(&entry, 1, 50) > 0) {
        int accepted = accept(listener.handle, nullptr, nullptr);
        if (accepted >= 0) fillers.push_back(accepted);
      }
    }
  });
  CountedSignal counted(SIGALRM);
  alarm_after(100, 0);
  int handle = open_stream_socket(loopback_address(listener.port));
  std::int64_t start = monotonic_us();
  int result = connect_socket(handle, loopback_address(listener.port), 5000);
  std::int64_t waited_us = monotonic_us() - start;
  done = true;
  acceptor.join();
  EXPECT_EQ(signals_seen, 1);
  EXPECT_GE(waited_us, 100000) << "connect was not held back, so the signal missed it";
  EXPECT_EQ(result, 0);
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  EXPECT_EQ(getpeername(handle, reinterpret_cast<sockaddr*>(&peer), &length), 0);
  close_socket(handle);
  for (int filler : fillers) close(filler);
}

TEST(Sockets, SendToAClosedPeerFailsWithoutSigpipe) {
  Listener listener;
  Connection connection;
  connection.socket = open_stream_socket(loopback_address(listener.port));
  ASSERT_EQ(connect_socket(connection.socket, loopback_address(listener.port), 2000), 0);
  close(accept(listener.handle, nullptr, nullptr));

  CountedSignal counted(SIGPIPE);
  const std::string block(4096, 'a');
  long result = 0;
  for (int attempt = 0; attempt < 100 && result >= 0; ++attempt) {
    result = send_bytes(connection, block.data(), block.size(), 1000);
    if (result >= 0) sleep_ms(5);  // let the peer's reset arrive
  }
  EXPECT_LT(result, 0);
  EXPECT_EQ(signals_seen, 0) << "SIGPIPE raised";
  close_connection(&connection);
}

TEST(Sockets, SlowReaderCannotHoldOneSendPastItsTimeOut) {
  // The peer takes 2 kB every 40 ms through small buffers: it never stops
  // reading, yet the send of 48 kB would last about a second, four times its
  // time-out. Progress does not extend the time: the send fails at its end.
  Listener listener;
  int small = 4096;
  setsockopt(listener.handle, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  Connection connection;
  connection.socket = open_stream_socket(loopback_address(listener.port));
  setsockopt(connection.socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ASSERT_EQ(connect_socket(connection.socket, loopback_address(listener.port), 2000), 0);
  int peer = accept(listener.handle, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string block(48 * 1024, 'b');
  std::size_t received = 0;
  std::thread reader([&] {
    char chunk[2048];
    pollfd entry{peer, POLLIN, 0};
    while (received < block.size()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      if (poll(&entry, 1, 1000) <= 0) break;  // the sender gave up
      ssize_t got = recv(peer, chunk, sizeof chunk, MSG_DONTWAIT);
      if (got <= 0) break;
      received += static_cast<std::size_t>(got);
    }
  });
  const int timeout_ms = 250;
  std::int64_t start = monotonic_us();
  long result = send_bytes(connection, block.data(), block.size(), timeout_ms);
  std::int64_t took_ms = (monotonic_us() - start) / 1000;
  close_connection(&connection);
  reader.join();
  close(peer);
  EXPECT_LT(result, 0) << "the whole block went in " << took_ms << " ms";
  EXPECT_GE(took_ms, timeout_ms - 5);
  EXPECT_LT(took_ms, 2 * timeout_ms) << "progress extended the time-out";
  EXPECT_LT(received, block.size());
}

// A skip or a reload asked for once is taken once: the flag is cleared as
// it is read, or every later track would end after its first block.
TEST(ServiceSignals, EachRequestIsTakenOnce) {
  // The handlers would pass to the jobs that later cases fork.
  struct Defaults {
    ~Defaults() {
      signal(SIGUSR1, SIG_DFL);
      signal(SIGHUP, SIG_DFL);
    }
  } put_back;
  watch_service_signals();
  EXPECT_FALSE(take_skip_request());
  raise(SIGUSR1);
  raise(SIGUSR1);  // two before a look are one skip
  EXPECT_TRUE(take_skip_request());
  EXPECT_FALSE(take_skip_request());
  if (isatty(STDIN_FILENO) == 1) GTEST_SKIP() << "a hang-up ends the program on a terminal";
  EXPECT_FALSE(take_reload_request());
  raise(SIGHUP);
  EXPECT_TRUE(take_reload_request());
  EXPECT_FALSE(take_reload_request());
}

// In a child of its own, so that the handlers, the mask and the environment
// stay there: the exit status is 0 when every check held, else the failed check's number.
int in_child(int (*checks)()) {
  pid_t child = fork();
  if (child == 0) _exit(checks());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

bool blocked(int number) {
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, number) == 1;
}

// A skip asked for before the handlers are set waits for them, and is then
// taken; a signal the parent blocked stays blocked.
TEST(ServiceSignals, HeldBackUntilWatchedThenTaken) {
  EXPECT_EQ(in_child([] {
    unsetenv("TORVANE_HELD_SIGNALS");
    hold_service_signals();
    raise(SIGUSR1);  // would end the process, unheld
    raise(SIGUSR2);
    if (!blocked(SIGUSR1) || !blocked(SIGHUP)) return 1;
    watch_service_signals();
    if (blocked(SIGUSR1) || blocked(SIGUSR2) || blocked(SIGHUP)) return 2;
    if (!take_skip_request() || !take_title_again_request()) return 3;
    if (std::getenv("TORVANE_HELD_SIGNALS") != nullptr) return 4;
    return 0;
  }), 0);
  EXPECT_EQ(in_child([] {
    unsetenv("TORVANE_HELD_SIGNALS");
    sigset_t usr2;
    sigemptyset(&usr2);
    sigaddset(&usr2, SIGUSR2);
    sigprocmask(SIG_BLOCK, &usr2, nullptr);
    hold_service_signals();
    watch_service_signals();
    return blocked(SIGUSR2) && !blocked(SIGUSR1) ? 0 : 1;
  }), 0);
}

// The program holds the password: no core file of it.
TEST(CoreDumps, NoneOnceKeptOut) {
  EXPECT_EQ(in_child([] {
    if (prctl(PR_GET_DUMPABLE) != 1) return 1;
    keep_out_of_core_dumps();
    return prctl(PR_GET_DUMPABLE) == 0 ? 0 : 2;
  }), 0);
}

// The pacing's sleep after a block: a caught signal (a skip) wakes it at
// once, however long it was to last; without one it lasts as asked.
TEST(ServiceSignals, SkipWakesTheSleepOrWake) {
  struct Defaults {
    ~Defaults() { signal(SIGUSR1, SIG_DFL); }
  } put_back;
  watch_service_signals();
  std::int64_t start = monotonic_us();
  bool woken = true;
  EXPECT_EQ(sleep_or_wake(80, &woken), 0);
  EXPECT_FALSE(woken);
  EXPECT_GE(monotonic_us() - start, 80000);
  woken = true;
  EXPECT_EQ(sleep_or_wake(0, &woken), 0);
  EXPECT_FALSE(woken);

  pthread_t sleeper = pthread_self();
  std::thread skipper([sleeper] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pthread_kill(sleeper, SIGUSR1);
  });
  start = monotonic_us();
  woken = false;
  EXPECT_EQ(sleep_or_wake(5000, &woken), 0);
  std::int64_t elapsed_us = monotonic_us() - start;
  skipper.join();
  EXPECT_TRUE(woken);
  EXPECT_GE(elapsed_us, 90000);
  EXPECT_LT(elapsed_us, 2000000);
  EXPECT_TRUE(take_skip_request());
}

// The keyboard on a pseudo-terminal. A small shell runs in the terminal's
// session: it starts the job in a process group of its own, gives it the
// foreground (or not), reports each stop and end, and on command brings a
// stopped job back to the foreground ('f') or lets it go on in the
// background ('b'), taking the foreground back at each stop as shells do.

enum class Input { Terminal, DevNull, PipeAtEnd, PipeWithData };

struct JobSpec {
  bool foreground = true;
  Input input = Input::Terminal;
  int loops = -1;       // key tests before "keys N" and exit 0; -1: until 'q'
  int exit_status = 0;  // on 'q'
  bool prints = false;  // as the program: standard streams prepared, a status line per loop
  bool tostop = false;  // the terminal stops background jobs that write to it
};

struct Event {
  char kind = 't';  // 'p' job's pid, 's' stopped, 'x' exited, 'k' killed, 't' nothing came
  int value = 0;
};

void say(const char* format, ...) {
  char text[64];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (write(STDOUT_FILENO, text, static_cast<std::size_t>(length)) < 0) _exit(9);
}

[[noreturn]] void run_job(const JobSpec& spec) {
  if (spec.input == Input::DevNull) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    close(null);
  } else if (spec.input != Input::Terminal) {
    int ends[2];
    if (pipe(ends) != 0) _exit(8);
    if (spec.input == Input::PipeWithData) {
      if (write(ends[1], "n\nn", 3) != 3) _exit(8);  // the writer stays open
    } else {
      close(ends[1]);
    }
    dup2(ends[0], STDIN_FILENO);
    close(ends[0]);
  }
  if (spec.prints) prepare_standard_streams();
  say("started\n");
  int keys = 0;
  for (int i = 0; spec.loops < 0 || i < spec.loops; ++i) {
    if (spec.prints) {
      print_status("status %d", i);
      if (i % 10 == 0) print_event("line %d\n", i);
    }
    if (key_waiting()) {
      int key = read_key();
      ++keys;
      say("key %d\n", key);
      if (key == 'q') std::exit(spec.exit_status);
    }
    sleep_ms(5);
  }
  say("keys %d\n", keys);
  std::exit(0);
}

void report(int fd, char kind, int value) {
  Event event{kind, value};
  if (write(fd, &event, sizeof event) != sizeof event) _exit(7);
}

[[noreturn]] void run_shell(const JobSpec& spec, int report_fd, int command_fd) {
  signal(SIGTTOU, SIG_IGN);  // a shell moves the foreground from the background
  // The job starts only once the test has read the terminal's settings, so
  // that a fast job cannot have changed them first.
  char go = 0;
  if (read(command_fd, &go, 1) != 1) _exit(5);
  pid_t job = fork();
  if (job == 0) {
    close(report_fd);
    close(command_fd);
    setpgid(0, 0);
    if (spec.foreground) tcsetpgrp(STDIN_FILENO, getpid());
    signal(SIGTTOU, SIG_DFL);
    run_job(spec);
  }
  setpgid(job, job);
  if (spec.foreground) tcsetpgrp(STDIN_FILENO, job);
  report(report_fd, 'p', job);
  for (;;) {
    int status = 0;
    if (waitpid(job, &status, WUNTRACED) < 0) {
      if (errno == EINTR) continue;
      _exit(6);
    }
    if (WIFSTOPPED(status)) {
      tcsetpgrp(STDIN_FILENO, getpgrp());
      report(report_fd, 's', WSTOPSIG(status));
      char command = 0;
      if (read(command_fd, &command, 1) != 1) {
        kill(-job, SIGKILL);
        continue;
      }
      if (command == 'f') tcsetpgrp(STDIN_FILENO, job);
      kill(-job, SIGCONT);
      continue;
    }
    if (WIFEXITED(status)) report(report_fd, 'x', WEXITSTATUS(status));
    if (WIFSIGNALED(status)) report(report_fd, 'k', WTERMSIG(status));
    _exit(0);
  }
}

class TerminalJob {
 public:
  explicit TerminalJob(const JobSpec& spec) {
    int reports[2], commands[2];
    if (pipe(reports) != 0 || pipe(commands) != 0) return;
    shell = forkpty(&master, nullptr, nullptr, nullptr);
    if (shell == 0) {
      close(reports[0]);
      close(commands[1]);
      run_shell(spec, reports[1], commands[0]);
    }
    close(reports[1]);
    close(commands[0]);
    report_fd = reports[0];
    command_fd = commands[1];
    if (shell < 0) return;
    fcntl(master, F_SETFL, O_NONBLOCK);
    if (spec.tostop) {
      termios with_tostop = mode();
      with_tostop.c_lflag |= TOSTOP;
      tcsetattr(master, TCSANOW, &with_tostop);
    }
    initial = mode();
    if (write(command_fd, "g", 1) != 1) return;
    Event first = next_event(5000);
    if (first.kind == 'p') job = first.value;
  }

  ~TerminalJob() {
    if (job > 0 && !ended) kill(job, SIGKILL);
    if (command_fd >= 0) close(command_fd);
    if (shell > 0) {
      int status;
      waitpid(shell, &status, 0);
    }
    if (report_fd >= 0) close(report_fd);
    if (master >= 0) close(master);
  }

  bool started() const { return job > 0; }

  // The terminal's settings, read from the master side.
  termios mode() const {
    termios now{};
    tcgetattr(master, &now);
    return now;
  }
  bool in_key_mode() const {
    termios now = mode();
    return !(now.c_lflag & ICANON) && !(now.c_lflag & ECHO);
  }
  // The settings the terminal had before the job ran.
  bool as_before() const {
    termios now = mode();
    return now.c_lflag == initial.c_lflag && now.c_cc[VMIN] == initial.c_cc[VMIN] &&
           now.c_cc[VTIME] == initial.c_cc[VTIME];
  }

  void type(const std::string& bytes) {
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void signal_job(int signal_number) { kill(job, signal_number); }
  void command(char what) { ASSERT_EQ(write(command_fd, &what, 1), 1); }

  // Polls until done() holds, reading the terminal's output meanwhile.
  template <typename Done>
  bool wait_until(Done done, int timeout_ms = 5000) {
    std::int64_t deadline = monotonic_us() + timeout_ms * 1000LL;
    for (;;) {
      pump(5);
      if (done()) return true;
      if (monotonic_us() > deadline) return false;
    }
  }
  bool wait_for_output(const std::string& text, int timeout_ms = 5000) {
    return wait_until([&] { return output.find(text) != std::string::npos; }, timeout_ms);
  }

  // The shell's next report, or kind 't' when none comes in time.
  Event next_event(int timeout_ms = 5000) {
    Event event;
    std::int64_t deadline = monotonic_us() + timeout_ms * 1000LL;
    while (monotonic_us() < deadline) {
      pollfd entry{report_fd, POLLIN, 0};
      if (poll(&entry, 1, 5) > 0) {
        if (read(report_fd, &event, sizeof event) != sizeof event) return Event{};
        if (event.kind == 'x' || event.kind == 'k') ended = true;
        pump(0);
        return event;
      }
      pump(0);
    }
    return Event{};
  }

  // The lines the job printed, without the terminal's CRs.
  std::vector<std::string> lines() {
    pump(0);
    std::vector<std::string> found;
    std::string line;
    for (char c : output) {
      if (c == '\r') continue;
      if (c == '\n') {
        found.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) found.push_back(line);
    return found;
  }

  std::string output;

 private:
  void pump(int wait_ms) {
    pollfd entry{master, POLLIN, 0};
    if (poll(&entry, 1, wait_ms) <= 0) return;
    char chunk[512];
    ssize_t got;
    while ((got = read(master, chunk, sizeof chunk)) > 0) output.append(chunk, static_cast<std::size_t>(got));
  }

  int master = -1;
  int report_fd = -1;
  int command_fd = -1;
  pid_t shell = -1;
  pid_t job = -1;
  bool ended = false;
  termios initial{};
};

TEST(Terminal, RestoredOnEveryWayOut) {
  struct Row {
    const char* name;
    std::string typed;  // typed at the terminal, or
    int signal_number;  // sent to the job
    int exit_status;    // the job's exit status on 'q'
    Event expected;
  };
  const Row rows[] = {
      {"Ctrl-C", "\x03", 0, 0, {'k', SIGINT}},
      {"SIGTERM", "", SIGTERM, 0, {'k', SIGTERM}},
      {"SIGHUP", "", SIGHUP, 0, {'k', SIGHUP}},
      {"SIGINT sent", "", SIGINT, 0, {'k', SIGINT}},
      {"exit status 0", "q", 0, 0, {'x', 0}},
      {"exit status 255", "q", 0, 255, {'x', 255}},
      {"exit status 245", "q", 0, 245, {'x', 245}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobSpec spec;
    spec.exit_status = row.exit_status;
    TerminalJob job(spec);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_until([&] { return job.in_key_mode(); })) << "key mode never taken";
    if (!row.typed.empty()) job.type(row.typed);
    if (row.signal_number != 0) job.signal_job(row.signal_number);
    Event end = job.next_event();
    EXPECT_EQ(end.kind, row.expected.kind);
    EXPECT_EQ(end.value, row.expected.value);
    EXPECT_TRUE(job.as_before());
  }
}

TEST(Terminal, RestoredWhileStoppedAndTakenAgainOnFg) {
  TerminalJob job(JobSpec{});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.wait_until([&] { return job.in_key_mode(); }));
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("Ctrl-Z number " + std::to_string(round));
    job.type("\x1a");
    Event stop = job.next_event();
    ASSERT_EQ(stop.kind, 's');
    EXPECT_EQ(stop.value, SIGTSTP);
    EXPECT_TRUE(job.as_before()) << "the terminal is left in key mode while stopped";
    job.command('f');
    EXPECT_TRUE(job.wait_until([&] { return job.in_key_mode(); })) << "key mode not taken again";
    job.type("n");
    std::string key_line = "key 110\n";
    EXPECT_TRUE(job.wait_until([&] {
      std::size_t count = 0;
      for (const std::string& line : job.lines()) count += line == "key 110";
      return count == static_cast<std::size_t>(round);
    })) << "keys are read again";
  }
  job.type("q");
  Event end = job.next_event();
  EXPECT_EQ(end.kind, 'x');
  EXPECT_TRUE(job.as_before());
}

TEST(Terminal, ContinuedInTheBackgroundLeavesTheTerminalAlone) {
  TerminalJob job(JobSpec{});
  ASSERT_TRUE(job.started());
  ASSERT_TRUE(job.wait_until([&] { return job.in_key_mode(); }));
  job.type("\x1a");
  ASSERT_EQ(job.next_event().kind, 's');
  job.command('b');
  job.type("n\n");  // a line the job must not try to read from the background
  Event event = job.next_event(400);
  EXPECT_EQ(event.kind, 't') << "stopped or ended in the background, signal " << event.value;
  EXPECT_TRUE(job.as_before());
  job.signal_job(SIGTERM);
  event = job.next_event();
  EXPECT_EQ(event.kind, 'k');
  EXPECT_TRUE(job.as_before());
}

TEST(Terminal, KeyOfSeveralBytesIsOneKey) {
  struct Row {
    const char* name;
    std::string typed;
    std::vector<std::string> keys;
  };
  const Row rows[] = {
      {"letter n", "n", {"key 110"}},
      {"capital N", "N", {"key 78"}},
      {"arrow up", "\x1b[A", {"key 27"}},
      {"F5", "\x1b[15~", {"key 27"}},
      {"Escape alone", "\x1b", {"key 27"}},
      {"two-byte character", "\xc3\xb1", {"key 195"}},
      {"three-byte character", "\xe2\x82\xac", {"key 226"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TerminalJob job(JobSpec{});
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_until([&] { return job.in_key_mode(); }));
    job.type(row.typed);
    ASSERT_TRUE(job.wait_for_output(row.keys.back()));
    job.wait_until([] { return false; }, 100);  // room for a stray second key
    job.type("q");
    EXPECT_EQ(job.next_event().kind, 'x');
    std::vector<std::string> expected{"started"};
    expected.insert(expected.end(), row.keys.begin(), row.keys.end());
    expected.push_back("key 113");
    EXPECT_EQ(job.lines(), expected) << "nothing echoed, nothing else read";
  }
}

TEST(Terminal, NoKeyAndNoStopWithoutTheTerminal) {
  struct Row {
    const char* name;
    bool foreground;
    Input input;
  };
  const Row rows[] = {
      {"in the background", false, Input::Terminal},
      {"standard input /dev/null", true, Input::DevNull},
      {"standard input a pipe at its end", true, Input::PipeAtEnd},
      {"standard input a pipe holding keys", true, Input::PipeWithData},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    JobSpec spec;
    spec.foreground = row.foreground;
    spec.input = row.input;
    spec.loops = 60;
    TerminalJob job(spec);
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.wait_for_output("started"));
    job.type("n\n");
    Event end = job.next_event();
    EXPECT_EQ(end.kind, 'x') << "stopped or blocked, event value " << end.value;
    EXPECT_TRUE(job.wait_for_output("keys 0"));
    EXPECT_TRUE(job.as_before());
  }
}

TEST(Terminal, WritingFromTheBackgroundNeverStopsTheJob) {
  // With tostop set, a background job that writes to the terminal is
  // stopped (SIGTTOU) until it is brought back: a stream would stop with it.
  JobSpec spec;
  spec.foreground = false;
  spec.loops = 60;
  spec.prints = true;
  spec.tostop = true;
  TerminalJob job(spec);
  ASSERT_TRUE(job.started());
  Event end = job.next_event();
  EXPECT_EQ(end.kind, 'x') << "stopped, signal " << end.value;
  EXPECT_TRUE(job.wait_for_output("line 50"));
  EXPECT_TRUE(job.wait_for_output("keys 0"));
  EXPECT_TRUE(job.as_before());
}

}  // namespace
