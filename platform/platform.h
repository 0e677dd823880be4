// Platform services: the operating-system operations the rest of the program
// calls, gathered behind plain functions named after what they do.
//
// posix.cpp (clock, sleep, priority), connection.cpp (sockets and TLS),
// terminal.cpp, output.cpp and signals.cpp provide them for the program;
// fake.cpp provides the same functions for the unit tests (a clock that the
// sleep advances, recorded sends, scripted keys and replies). files.cpp is
// real in both. Nothing here prints but output.cpp; failures are returned as
// negative values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A count of milliseconds from a monotonic clock. It is not calendar time:
// only differences between two readings mean anything, and those are taken
// in unsigned 32-bit arithmetic so the wrap at 2^32 is harmless.
using MsCount = std::uint32_t;

// Asks for real-time scheduling at a modest level for the calling thread;
// where that is not permitted, raises the nice level as far as permitted.
// Never fails and never prints.
void raise_thread_priority();

// The monotonic millisecond counter.
MsCount ms_count();

// The same monotonic clock in microseconds, 64 bits wide (it never wraps),
// for spans that whole milliseconds would round. Not calendar time either.
std::int64_t us_count();

// Suspends the calling thread for at least ms milliseconds, resuming after
// signals for the time left. ms <= 0 returns at once. Returns 0, or the
// errno value of a sleep the system refused (a seccomp policy, a broken
// time library), which returned at once.
int sleep_ms(int ms);

// Raises the limit of open descriptors as far as the hard limit allows and
// returns it (RLIMIT_NOFILE's soft limit), or -1 when it cannot be read.
long descriptor_limit();

// Sleeps as sleep_ms does, but wakes early when a signal is caught (SIGUSR1's
// skip among them) or, while keys come from the terminal, a key is pressed:
// *woken true then, the rest of the time not slept, for the caller to look at
// what woke it and sleep again if it was nothing for it; false after the
// whole sleep (at once for ms <= 0). Returns 0, or as sleep_ms does the errno
// value of a sleep the system refused (*woken false), which returned at once.
int sleep_or_wake(int ms, bool* woken);

// The calendar time in whole seconds, rounded to the nearest second.
std::int64_t calendar_seconds();

// Keyboard. Keys come only from a terminal on standard input while the
// process is in the terminal's foreground group; the terminal is then put in
// non-canonical, no-echo mode, and restored on every way out (exit, SIGINT,
// SIGTERM, SIGHUP) and around a stop (SIGTSTP / SIGCONT). Otherwise no key is
// ever waiting, nothing blocks and the process is never stopped by the
// terminal.
//
// key_waiting returns at once: true when a key can be read.
bool key_waiting();
// Takes one waiting key and returns its character code (0 to 255), letters
// in their case. A key that sends several bytes is taken whole: an escape
// sequence returns 27, a UTF-8 character its first byte. Call only after
// key_waiting said true.
int read_key();
// Puts the terminal back as it was, if it was changed. Safe to call often.
void restore_terminal();
// A file to remove when a signal ends the process (a metrics file that
// would otherwise go on saying the station is up, the control socket), added
// to those given before; at most four. An empty path, or one longer than
// 4095 bytes, is not kept.
void remove_at_ending_signal(const std::string& path);
// A process group to kill when a signal ends the process (a converter in a
// group of its own, which the terminal's signals do not reach); 0 clears
// the slot. At most KILLED_AT_ENDING groups at once; a group past them is
// not kept.
constexpr int KILLED_AT_ENDING = 5;
// The last slot is the loudness measurement's; the others the conversions'.
constexpr int MEASURE_SLOT = KILLED_AT_ENDING - 1;
void kill_at_ending_signal(int slot, int group);

// Makes every wait on handle (connect, send, receive) end at once, from
// another thread; the handle stays open for its owner to close.
void interrupt_socket(int handle);

// Puts the calling thread back at the normal scheduling policy and nice
// level, whatever it inherited: for a worker beside the real-time stream.
void use_normal_priority();

// Connections: TCP over IPv6 or IPv4, plain or TLS. A Connection is the
// descriptor and, once start_tls has verified the server, its TLS session;
// send_bytes, receive_bytes and close_connection behave the same for both, so
// callers never ask which it is.

struct ssl_st;

// One address to connect to: a socket address of either family, port included.
struct NetAddress {
  int family = 0;
  unsigned char bytes[28] = {};  // a sockaddr_in6 or a sockaddr_in
  unsigned length = 0;
};

struct Connection {
  int socket = -1;        // the descriptor; negative when there is none
  ssl_st* tls = nullptr;  // the verified TLS session, or null for plain TCP
};

// Resolves host (a name, an IPv4 literal or an IPv6 literal without brackets)
// to every address it has, IPv6 and IPv4, in the resolver's order, each with
// port. Returns false, with no address, when the name cannot be resolved.
bool resolve_host(const char* host, std::uint16_t port, std::vector<NetAddress>* addresses);

// A new TCP stream socket of the address's family, or a negative value.
int open_stream_socket(const NetAddress& address);

// Connects handle to address, giving up after timeout_ms (a signal does not
// cut the wait short). 0 on success, else the negated errno value that says
// why (-ECONNREFUSED, -ETIMEDOUT after timeout_ms, ...).
int connect_socket(int handle, const NetAddress& address, int timeout_ms);

// The address without its port, as text ("127.0.0.1", "::1").
std::string address_text(const NetAddress& address);

// Sets SO_KEEPALIVE to 1, SO_SNDBUF to 100000 and TCP_NODELAY (every send
// goes out at once); results are not reported.
void set_stream_options(int handle);

// Closes a descriptor that never became a connection; negative is ignored.
void close_socket(int handle);

// Runs the TLS handshake over the connected connection->socket: TLS 1.2 or
// later, SNI with host when it is a name, the server's certificate verified
// against ca_file (or the system's trust store when ca_file is empty or null)
// and checked against host, a name or an IP address. No application byte goes
// out before that. The whole handshake takes at most timeout_ms. Returns 0
// with connection->tls set; otherwise negative, with no session left (the
// descriptor stays for the caller to close) and *reason holding one line
// without a newline, such as "Server certificate not trusted: certificate has
// expired". A server that answers the hello in plain HTTP, or says nothing
// for a second while a plain HTTP request on a connection of its own is
// answered, fails at once: "... the server speaks plain HTTP on this port:
// use http://".
int start_tls(Connection* connection, const char* host, const char* ca_file, int timeout_ms,
              std::string* reason);

// Whether the server at address speaks TLS there: a connection of its own,
// a TLS hello, and the first bytes of the answer (a TLS record) looked at,
// all within timeout_ms. For a plain login answered by a reset or an alert.
// Sends nothing secret.
bool speaks_tls(const NetAddress& address, int timeout_ms);

// Whether the server at address speaks HTTP there: a connection of its own,
// "HEAD / HTTP/1.0" and the first bytes of the answer looked at, all within
// timeout_ms. For a legacy login that a port of the HTTP login leaves
// unanswered. Sends nothing secret.
bool answers_http(const NetAddress& address, int timeout_ms);

// The TLS library as the program runs with it: its name and version, such as
// "OpenSSL 3.0.17 1 Jul 2025".
std::string tls_library_version();

// Whether the file at path can serve as certificates to trust: "" when it
// holds at least one PEM certificate, else why not ("cannot be read: No such
// file or directory", "holds no certificate").
std::string ca_file_problem(const char* path);

// Sends all length bytes over the connection, never raising SIGPIPE. Returns
// length, or a negative value when the connection fails or the bytes have
// not all gone within timeout_ms (a peer that stopped reading, or that reads
// too slowly: progress does not extend the time).
long send_bytes(const Connection& connection, const void* data, std::size_t length, int timeout_ms);

// One receive of at most capacity bytes. Returns the count, 0 when the peer
// has closed, or a negative value on error or when nothing arrives within
// timeout_ms.
long receive_bytes(const Connection& connection, void* buffer, std::size_t capacity,
                   int timeout_ms);

// Ends the TLS session (if any) and closes the descriptor (if any), freeing
// both; the connection is left with neither. Safe to call again.
void close_connection(Connection* connection);

// Files (real on every build).

// Reading pieces of a file: open_regular_file gives a descriptor (or -1 when
// the path cannot be opened without waiting or is not a regular file, errno
// then EISDIR for a folder and EINVAL for anything else not regular) and
// its size; read_file_at reads up to capacity bytes at offset and returns
// the count (fewer at the end of the file, -1 on error); close_file closes.
int open_regular_file(const char* path, std::int64_t* size);
long read_file_at(int file, std::int64_t offset, void* buffer, std::size_t capacity);
void close_file(int file);

// A file read through a window of bounded size that slides forward over it:
// data holds the file's bytes from start to start + data.size(). Nothing
// beyond size is ever read, so a file that grows is read up to its size at
// open; a file cut shorter ends where its data ends (size is lowered to it).
// Read with pread, never mapped: a cut file cannot fault the process. A
// read that fails (EIO, ESTALE from a share) ends the data there too, and
// error keeps why, so that the end is not taken for the file's.
struct GrowingFile;
struct FileWindow {
  const GrowingFile* growing = nullptr;  // a file still being written: see open_growing_window
  int descriptor = -1;
  std::int64_t size = 0;      // the data's end
  std::int64_t capacity = 0;  // the window's bound in bytes
  std::int64_t start = 0;     // the file offset of data[0]
  std::vector<unsigned char> data;
  int error = 0;  // the errno value of the read that ended the data early, or 0
};

// Opens the regular file at path for reading through a window of capacity
// bytes (at least 16), without waiting (a FIFO or a device never blocks),
// and fills the window from the start. Returns the file's size, or -1 when
// the path cannot be opened or is not a regular file (nothing left open;
// errno says why, as open_regular_file leaves it).
std::int64_t open_window(const char* path, std::int64_t capacity, FileWindow* window);

// Moves the window to begin at from (any offset, forward or back) and fills
// it as far as capacity and size allow, keeping the bytes it already holds;
// asks the system to read the following piece ahead meanwhile. Returns the
// file offset where the window's data now ends.
std::int64_t slide_window(FileWindow* window, std::int64_t from);

// A file another thread (a converter) is still writing. ended is set once
// nothing more will be written: the file's size is then its end.
struct GrowingFile {
  std::atomic<bool> ended{false};
};

// open_window for a file still being written: its end is not known until
// growing->ended, and the window waits (a few milliseconds at a time) for
// the bytes it is to hold to be written, never reading past what is. A file
// that stops growing for GROWING_STALL_MS without ending ends where it is.
constexpr int GROWING_STALL_MS = 5000;
std::int64_t open_growing_window(const char* path, std::int64_t capacity, const GrowingFile* growing,
                                 FileWindow* window);

// Closes the file and frees the window. Safe to call twice.
void close_window(FileWindow* window);

// The file offset where the window's data ends.
std::int64_t window_end(const FileWindow& window);

// Makes the window hold need bytes from pos, or every byte to the data's
// end, keeping the bytes from keep on (bytes gathered but not yet used) where
// they fit too, so that they need not be read again (keep past pos keeps
// nothing before pos). Reads nothing when the window already holds them.
void hold_window(FileWindow* window, std::int64_t keep, std::int64_t pos, std::int64_t need);

// Text as it may go to a terminal: control characters (C0, DEL and C1, as
// bytes or as UTF-8) written as \xHH, every other byte as it is. For paths
// and other names from outside, which could otherwise set a terminal's
// title, clear its screen or move its cursor.
std::string escape_controls(const std::string& text);
// The same controls left out: for lines another program writes to our
// output, which keep only what a terminal displays.
std::string remove_controls(const std::string& text);

// Threads (real on every build). Every thread the program starts beside the
// main one is started between these two calls, from the thread that starts
// it: it begins with every signal but the faults blocked and keeps them so,
// and the signals then go to the main thread alone, whose handlers keep the
// terminal's changes in order.
void hold_signals_for_new_thread();
void release_signals_after_new_thread();

// Output: every line the program prints goes through these, from any thread.
// Nothing here waits for the reader. Text that standard output cannot take
// at once is kept (at most OUTPUT_KEEP_BYTES; text beyond is dropped and
// counted in a note once output flows again) and goes out with later calls;
// once the reader has gone (a closed pipe, a hung-up terminal) everything is
// dropped. On a terminal the status line is shown in place, dropped when it
// cannot go at once; when standard output is no terminal there is none.
// Room for a burst of event lines (a long playlist of missing files) while
// the reader is briefly slow; small beside the memory of the audio window.
constexpr std::size_t OUTPUT_KEEP_BYTES = 256 * 1024;

// Event text on standard output, printf-style: written now or kept.
void print_event(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While lines is set, the event text the calling thread prints on standard
// output is added to *lines instead, for another thread to print when it
// reaches the moment the text belongs to (the reader's lines about a file it
// reads ahead); null prints again.
void hold_event_lines(std::string* lines);
// Every event line this thread prints (print_event, print_error) begins with
// prefix ("[mobile] ": the output the thread works for) until it is given
// null; prefix must outlive its use.
void prefix_event_lines(const char* prefix);
// Event text on standard error, the same way.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
// On a terminal: a CR, 78 blanks, a CR and the text, in one write, or nothing
// when it cannot go at once. Without a terminal: no text; what is kept is
// passed on. Cheap enough for every block.
void print_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
// On a terminal: the blanking of the status line, as event text, before an
// event line. Without a terminal: nothing.
void clear_status();
// Whether print_status shows a line (standard output is a terminal): the
// text of a status line need not be made when it is not.
bool status_line_shown();
// Writes what is kept, waiting at most timeout_ms in all. Runs at exit too.
void flush_output(int timeout_ms);
// For tests: standard output and error are looked at anew at the next print.
void reset_output();
// At start-up: descriptors 0, 1 and 2 that are closed are opened on
// /dev/null (so that no socket or file becomes standard output), and writes
// to a pipe without a reader or past the file size limit fail instead of
// ending the process (SIGPIPE and SIGXFSZ ignored); writes to the terminal
// from the background never stop it (SIGTTOU ignored).
void prepare_standard_streams();

// Reads at most limit bytes from the start of the regular file at path into
// data, and tells whether users other than its owner and group may read it.
// Returns 0, or the errno value that says why it cannot be read (EISDIR for a
// directory, EINVAL for anything else that is not a regular file).
int read_file_head(const char* path, std::size_t limit, std::vector<unsigned char>& data,
                   bool* others_may_read);

// What tells one state of a file from another: equal only when the path led
// to the same file (device and inode) with the same size and modification
// time. A path that leads nowhere has exists false.
struct FileIdentity {
  bool exists = false;
  std::uint64_t device = 0, inode = 0;
  std::int64_t size = 0, modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};
FileIdentity file_identity(const char* path);

// Notes to the service manager (systemd's $NOTIFY_SOCKET datagrams), such
// as "READY=1", "STATUS=text" or "WATCHDOG=1". open_service_notes looks at
// the environment once and returns the watchdog's period in milliseconds
// ($WATCHDOG_USEC, when meant for this process), 0 when there is none.
// Without $NOTIFY_SOCKET nothing is ever sent. send_service_note never waits
// and returns false when the note did not go.
int open_service_notes();
bool send_service_note(const std::string& text);

// Writes text to a new file beside path and renames it over path, so that a
// reader sees the old file or the new one, never a part; the file may be
// read by all (what it holds is no secret). Returns 0, or the errno value.
int replace_file(const char* path, const std::string& text);

// The command line as ps and /proc/PID/cmdline show it. hide_argument takes
// argv[index] out of it entirely (nothing of it shows, not even its length):
// the program starts again in the same process, with the same arguments but
// that one, which it is handed over a pipe. It returns only where that
// cannot be done; the arguments after it then move down over it in place,
// and the area shows as one line of the other words. take_hidden_argument, in the program started again, gives the
// argument and its index, once; false in a program not started that way.
void hide_argument(int argc, char** argv, int index);
bool take_hidden_argument(std::string* text, int* index);

// Programs run to answer a question (program.cpp, real on every build).
// start_program spawns path directly, with no shell and no argument but its
// own path: in folder, with exactly the environment given ("NAME=value"
// strings), standard input /dev/null, in a process group of its own, no
// signal blocked or ignored, at the normal scheduling policy. It returns 0,
// or the errno value that says why it could not start (nothing left
// running or open). finish_program then waits, blocking the calling thread
// (a worker's, never the stream's), until the program ends or timeout_ms
// pass, when its whole process group is killed; the program is always
// reaped. Meanwhile at most PROGRAM_OUTPUT_MAX bytes of its standard output
// are kept (no more is read: further writes fail), and each line of its
// standard error is printed as an event line after error_prefix, control
// characters left out. stop_program kills the group from another thread,
// for finish_program to reap.
constexpr std::size_t PROGRAM_OUTPUT_MAX = 4096;

enum class ProgramEnding { EXITED, SIGNALLED, TIMED_OUT };

struct ProgramRun {
  int pid = -1;
  ProgramEnding ending = ProgramEnding::EXITED;
  int status = 0;           // the exit status, or the signal that ended it
  std::string output;       // the start of its standard output
  bool output_cut = false;  // it wrote more than was read
  // Kept while it runs.
  int out = -1, err = -1, exit_watch = -1;
  std::string error_line;
  std::string error_prefix;
  bool keep_errors = false;
  std::string last_error;  // with keep_errors: the last line of its standard error
  std::string error_tail;  // with keep_errors: its last ERROR_TAIL_BYTES, lines ended by LF
};

int start_program(const std::string& path, const std::string& folder,
                  const std::vector<std::string>& environment, const std::string& error_prefix,
                  ProgramRun* run);
void finish_program(ProgramRun* run, int timeout_ms);
void stop_program(int pid);

// A program that works beside the stream (a converter) rather than answers:
// start_program's rules, with its arguments after its path, and where set,
// its standard output straight into output_file (nothing of it read), the
// lowest CPU and I/O priority (nice 19, the idle I/O class), at most
// memory_bytes of address space, and the last line of its standard error
// kept in ProgramRun::last_error instead of printed.
struct ProgramSpec {
  std::string path;
  std::vector<std::string> arguments;
  std::string folder = "/";
  std::vector<std::string> environment;
  std::string error_prefix;
  int output_file = -1;
  bool lowest_priority = false;
  std::int64_t memory_bytes = 0;  // 0: no bound
  bool keep_errors = false;
};
int start_program(const ProgramSpec& spec, ProgramRun* run);
constexpr std::size_t ERROR_TAIL_BYTES = 4096;

// The cache's file operations. make_folders makes path and the folders
// above it (mode 0755), returning 0 or the errno value. open_unnamed_file
// opens a new file of no name in folder for writing and reading (O_TMPFILE):
// a writer killed midway leaves nothing behind; -1 with errno set when the
// file system cannot (then open_memory_file: a file in memory, never
// named). name_file gives such a file its name in one step, never over an
// existing file: 0, or the errno value (EEXIST). descriptor_path is a path
// that opens the file open as descriptor again.
int make_folders(const char* path);
int open_unnamed_file(const char* folder);
int open_memory_file(const char* name);
int name_file(int descriptor, const char* path);
std::string descriptor_path(int descriptor);

// A file of a folder, as list_files gives it.
struct FolderFile {
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
};
// The regular files directly in folder (no subfolders, no names beginning
// with '.'). Returns 0, or the errno value that says why it cannot be read.
int list_files(const char* folder, std::vector<FolderFile>* files);
// Sets the file's modification time to now; false when it cannot.
bool touch_file(const char* path);
// Removes the file; false when it cannot.
bool remove_file(const char* path);
// The bytes free for this process on the file system of path; -1 when not known.
std::int64_t free_bytes(const char* path);
// Whether path is a regular file this process may run.
bool can_run(const char* path);
// The environment variable's value, or "" when it is not set.
std::string environment_value(const char* name);

// Whether path leads (through links) to a folder.
bool is_folder(const char* path);

// The files under the folder at path, subfolders included, as paths joined
// with '/': regular files and links to them; neither names beginning with '.'
// nor folders reached through a link (which could lead back up). Returns 0, or
// the errno value that says why the folder itself cannot be read; a subfolder
// that cannot be read is passed over.
int list_folder(const char* path, std::vector<std::string>* files);

// Makes the process undumpable (no core file, no tracing by other processes
// of its user): it holds the password. Called before the password is read.
void keep_out_of_core_dumps();

// A seed for the back-off's jitter, different for each process.
std::uint32_t random_seed();

// Service signals. watch_service_signals catches SIGUSR1 (a skip to the next
// track), SIGUSR2 (the current title sent again) and, when standard input is
// no terminal, SIGHUP (a playlist reload);
// with a terminal on standard input a hang-up keeps ending the program, and a
// signal the parent set to be ignored stays ignored. The handlers only set
// flags; take_skip_request, take_reload_request and take_title_again_request
// read and clear them.
void watch_service_signals();
// From the first moment of start-up until watch_service_signals has set
// their handlers, SIGHUP, SIGUSR1 and SIGUSR2 are held back (blocked: one
// that comes meanwhile waits, and is then taken as it would have been), so
// that a reload or a skip asked for while starting does not end the program.
// The mask and what is pending carry over the start again of hide_argument;
// watch_service_signals lets them through, but those that were blocked when
// the program was started.
void hold_service_signals();
bool take_skip_request();
bool take_reload_request();
// Whether a reload is asked for, leaving the request in place.
bool reload_waiting();
bool take_title_again_request();

// Local stream sockets (local_socket.cpp, real on every build), for a
// station's control socket: every handle non-blocking and closed on exec.
// listen_local_socket makes the socket at path with the given mode and
// listens; a socket left there by a station that no longer answers is
// replaced. -1 with *reason: EADDRINUSE when a station answers there,
// EEXIST when path is something else, ENAMETOOLONG, or the system's errno.
int listen_local_socket(const std::string& path, unsigned mode, int* reason);
// A client waiting to be taken, or -1.
int accept_local_client(int listener);
// A connection to the socket at path within timeout_ms, or -1 with *reason.
int connect_local_socket(const std::string& path, int timeout_ms, int* reason);
// The bytes there now: the count, 0 at the peer's end, -1 when none are
// there yet, -2 when the connection failed.
long read_local(int handle, void* buffer, std::size_t capacity);
// As many bytes as go now, never raising SIGPIPE: the count, -1 when none
// would go without waiting, -2 when the connection failed.
long write_local(int handle, const void* data, std::size_t length);
void close_local(int handle);
// Removes the socket at path (nothing else).
void remove_local_socket(const std::string& path);

// Waiting for several handles at once: when want_read, readable (bytes, the
// peer's end or a fault) and, when want_write, writable. Returns how many are ready, 0 after
// timeout_ms (-1: no time-out).
struct HandleWatch {
  int handle = -1;
  bool want_read = true;
  bool want_write = false;
  bool readable = false;
  bool writable = false;
};
int wait_for_handles(std::vector<HandleWatch>* watches, int timeout_ms);

// A pipe that wakes a thread waiting in wait_for_handles from another one.
bool open_wake_pipe(int* read_end, int* write_end);
void wake_pipe(int write_end);
void drain_wake_pipe(int read_end);

// Asks for a skip or a playlist reload as SIGUSR1 or SIGHUP do, from another
// thread (the control socket's).
void ask_skip();
void ask_reload();

// Appends line (whole lines, with their LF) to the file at path, made when
// missing (mode 0644), in one write with O_APPEND: a reader, logrotate's
// copytruncate or a kill -9 never meets half of it. A write that only part
// of goes (a full disk) is taken back. Returns 0, or the errno value.
int append_whole_line(const std::string& path, const std::string& line);

// The calendar time in milliseconds since 1970, UTC.
std::int64_t calendar_ms();
