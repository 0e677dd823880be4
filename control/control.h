// Program control: start-up and the command line, and the pass loop that
// walks the playlist, reconnects and decides the exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "convert/convert.h"
#include "platform/platform.h"
#include "playlist/playlist.h"
#include "server_link/server_link.h"
#include "tags/tags.h"

// What start-up hands to the pass loop: where to stream, how to log in, what
// the stream says about itself, and the playlist to read again.
// One output of the station beyond the first: where the stream goes and how
// it gets there (a config file's [output NAME] section, or --output
// NAME=SERVER). What a section leaves out is the top's.
struct OutputSpec {
  std::string name;           // as the lines and metrics name it: [mobile], output="mobile"
  std::string where;          // "FILE:LINE" of its section, or "--output" (for lines that point at it)
  Target target;
  std::string password;       // read from its password file at start-up
  std::string password_file;
  StreamIdentity identity;
  bool titles = true;
  std::string format_name;    // empty: the station's
  int sample_rate_hz = 0;     // 0: the station's
  int channels = 0;           // 0: the station's
  StreamShape shape;          // as start-up settles it
};

struct CommandLine {
  Target target;
  std::string password;
  StreamIdentity identity;
  bool loop = false;
  bool titles = true;         // --no-titles: no now-playing updates
  std::string title_mount;    // --mount: the compat mount's name, for a legacy login's titles
  TrackSource playlist;       // where the tracks come from
  std::string password_file;  // --password-file: read at start-up into password
  std::string metrics_file;   // --metrics-file: the metrics, rewritten as they change
  bool keep_tags = false;     // --keep-tags: files go out whole on the HTTP login too
  AudioFormat format = AudioFormat::MPEG;  // the stream's: the first track's with audio
  std::string config_file;    // --config: the file the options came from, if any
  std::string title_format;  // --title-format: the layout of the tags' fields; empty: DEFAULT_TITLE_FORMAT
  int retries = 0;            // --retries: give up after this many failed logins in a row; 0 never
  std::string next_command;  // --next-command: the program that names each next file, in place of a playlist
  int next_timeout_s = 30;   // --next-timeout: how long it may take
  std::string state_file;    // --state-file: where the track last started is kept
  std::string loudness;      // --loudness: the target loudness in LUFS, as given; empty: none
  bool loudness_album = false;  // --loudness-album: the album's gain where the tags give one
  std::string control;       // --control: the control socket's path
  std::string ask;           // --ask: the control socket to send one command to
  std::string fallback;      // --fallback: what plays when nothing else does
  std::string history;       // --history: one JSON line per track, appended
  std::string on_track;      // --on-track: the program run as each track starts
  std::string station;       // the server argument as given: the programs' TORVANE_STATION
  int read_ahead_s = 0;      // --read-ahead: how far the files are read ahead; 0 not given (10 s)
  bool check = false;         // --check: look at every entry, connect to nothing
  std::string format_name;   // --format: mp3, aac, vorbis, opus or flac; empty: the first track's
  int sample_rate_hz = 0;    // --sample-rate; 0: the first track's
  int channels = 0;          // --channels; 0: the first track's
  bool mixed_rates = false;  // --mixed-rates: other rates and channel counts go out as they are
  bool convert = false;      // --convert: what does not fit the stream is converted by ffmpeg
  std::string cache;         // --cache: the conversions' folder; empty: cache_folder's choice
  std::string cache_size;    // --cache-size: its bound; empty: DEFAULT_CACHE_BYTES
  StreamShape shape;         // the stream's, as start-up settles it
  ConvertRules rules;        // the conversions', as start-up settles them
  std::string output_name = "main";  // the first output's name (the top's server), once there are several
  std::vector<OutputSpec> outputs;   // the outputs beyond the first; empty: one, as always
};

// The longest read-ahead: ten minutes of audio, 24 MB at 320 kbit/s.
constexpr int MOST_READ_AHEAD_S = 600;

// What is announced when the first track's bitrate cannot be read.
constexpr int UNKNOWN_BITRATE_KBPS = 128;

// The codec's name an Ogg stream of this format announces ("Vorbis",
// "Opus", "FLAC"); "" for the others.
const char* ogg_codec(AudioFormat format);

// An output's shape and identity, once the station's are settled
// (station.format, .shape, .identity, .convert): what the output does not
// name is the station's; its rate, channels and bitrate by the station's
// rules. Returns "" or the refusal, after spec->where: a rate its format is
// not made at, or without --convert a format, rate or channels other than
// the station's.
std::string settle_output(const CommandLine& station, OutputSpec* spec);

// "Output NAME: host:port/mount (FORMAT, RATE Hz, N channels)", what is not
// known left out: the line at start for each output when there are several.
// Pure.
std::string output_line(const std::string& name, const Target& target, const StreamShape& shape);

// The refusal, after the later one's where, when two of the station's
// outputs (the first's in line.target, then line.outputs) go to one host,
// port and mount; else "". Pure.
std::string shared_server(const CommandLine& line);

// start_up's result when the pass loop should follow: no exit status is
// ever this (--ask ends with 1).
constexpr int RUN_PASSES = 256;

// Takes the password's argument out of the process's command line, raises
// the priority, prints the banner, reads the command line (and a config
// file), loads the playlist and applies the options. The legacy form
// (host[:port] and no long option) is read loosely, as it always was; every
// other command line strictly: options anywhere, "--" ending them, each
// fault refused with one line. Returns RUN_PASSES, or the exit status: 0
// after --help or --version, -1 after the usage text, a refused command line
// or config file or start-up check (its message printed) or a password file
// that cannot be used, ask_station's status after --ask, -2 when the playlist cannot be opened or names no
// entry (one line on standard error says which).
int start_up(int argc, char** argv, CommandLine* line);

// --check. What looking at one entry found, as the stream would look at it:
// whether it plays on this stream, and if so its format, rate, channels,
// playing time and title; else why not.
struct EntryCheck {
  bool plays = false;
  std::string problem;  // when it does not play: "cannot be opened: ...", "skipped: ..."
  std::string format;   // "MP3", "Ogg Vorbis"
  int sample_rate_hz = 0;
  int channels = 0;
  double ms = 0;
  std::string title;
};

// Looks at the file at path as the stream of the given format would: opens
// it, finds its audio, walks it whole for its playing time, reads its title.
EntryCheck check_entry(const char* path, const std::string& fallback_title, AudioFormat stream);

// One entry's line: "3 - /music/a.mp3: MP3, 44100 Hz, 2 channels, 3:25, title A - T".
std::string check_line(int number, const char* path, const EntryCheck& check);

// Looks at every entry of the track list, one line each, then a summary.
// Returns 0 when every entry plays, -2 when none does, 1 otherwise.
int check_playlist(const CommandLine& line);

// One "name = value" line of a config file.
struct ConfigEntry {
  int line = 0;            // counted from 1
  std::string name;
  std::string value;
  bool has_value = false;  // false: the name stood alone (a flag)
  int section = -1;        // the [output NAME] section it is in, by index; -1: the top
};
// One "[output NAME]" line: the settings after it, up to the next such line,
// are that output's.
struct ConfigSection {
  int line = 0;
  std::string name;
};
struct ConfigFault {
  int line = 0;
  std::string reason;
};

// An output's name: 1 to OUTPUT_NAME_MOST letters, digits, '-' or '_'.
constexpr std::size_t OUTPUT_NAME_MOST = 32;
bool is_output_name(const std::string& name);

// Reads a config file's text: one "name = value" (or a lone name) a line,
// '#' comments and blank lines skipped, values bare (spaces at either end
// dropped) or in double quotes (with \" and \\) or single quotes (as they
// are), LF or CR LF line ends, a UTF-8 byte-order mark; "[output NAME]"
// lines begin the sections, each name once. Pure. Returns false with *fault
// set at the first line it cannot read.
bool read_config_text(const std::string& text, std::vector<ConfigEntry>* entries, ConfigFault* fault,
                      std::vector<ConfigSection>* sections);

// The password: the first line of the file at path, without its line end
// (LF, CR LF or CR). Returns 0, or -1 after one line on standard error when
// the file cannot be read or its first line is empty. A file that other
// users may read gives a warning on standard error and is still used. The
// password is never printed. Each line begins with where (a config file's
// "FILE:LINE: ").
int read_password_file(const char* path, std::string* password, const std::string& where = "");

// The four shuffle passes of one -r: the whole list, its first half, its
// second half, the whole list; of the track list, or of count entries at list.
void shuffle_playlist();
void shuffle_list(char** list, int count);

// Reading the playlist again beside the stream: with 4096 entries and -r -r
// it takes longer than a block, and a file system can be slow. A thread of
// its own reads the source by its rules (read_source) and shuffles it
// source.shuffles times; begin_playlist_read does nothing while a read is
// under way. end_playlist_read waits at most wait_ms for the read begun:
// false while it goes on; true once it has ended, the new list then in place
// of the track list when it names an entry, *read as read_source gave it.
void begin_playlist_read(const TrackSource& source);
bool end_playlist_read(int wait_ms, SourceRead* read);

// "1 track", "2 tracks"; the legacy login's lines keep "%d tracks" for any
// count, as they always were.
std::string track_count_text(int count, bool legacy);

// Why a playlist cannot be read, from load_playlist's reason: "not a
// regular file" for a FIFO, a device or a socket, else the system's words.
std::string playlist_failure(int reason);

// How long the pass loop waits, after a track, for a reading it has begun
// before the old list plays on: well under the shortest block. Tests set it
// long, so that every reading ends within its wait.
extern int playlist_read_wait_ms;

// Where a track came from.
enum class TrackFrom { PLAYLIST, REQUEST, FALLBACK, COMMAND };

// One answer of next_track: a track to play, or the end of a pass.
struct NextTrack {
  TrackFrom from = TrackFrom::PLAYLIST;
  bool pass_end = false;     // the pass is over: no track this time
  bool starts_pass = false;  // the first track of a pass (or of a list just reloaded)
  int index = -1;            // in track_list
  int number = 0;            // 1 for the first of its pass
  const char* path = nullptr;
  std::string title;           // the title its source gives, over the tags'
  std::string fallback_title;  // the title for a file whose tags have none
  std::int64_t resume_at = 0;  // where in the file to go on (a restart within it); 0: its start
  // Nothing to play now: the loop waits (at once again when an answer is coming) and asks again.
  bool nothing_now = false;
  bool answer_coming = false;
};

// The one question the pass loop asks: which track is next. A request
// queued through the control socket comes first, in the order queued. After a track it
// first reads the source again (beside the stream) when asked (SIGHUP), when
// --reload sees the file changed, or when source.reread is set; a new list
// plays from its first entry, a failed reading leaves the old list playing,
// either said in one line. After the last track of a pass it answers
// pass_end once, then begins the next pass.
NextTrack next_track(TrackSource& source);

// What the source gives after the track just handed out, when it is known
// (not a next-command's): "" when nothing, or the pass ends without loop.
std::string upcoming_track(const TrackSource& source, bool loop);

// Keeps the state (--state-file) of a track of the list as it starts: for an
// answer asked for ahead (source.asked_ahead set), which next_track did not
// keep, since the track before it still plays.
void keep_track_state(const TrackSource& source, const NextTrack& next);

// Whether next_track would now answer otherwise than what was asked for
// ahead: a request is queued (it comes first), or the source is to be read
// again (or a reading is under way). An answer asked for ahead is then stale.
bool reload_pending(TrackSource& source);

// The first argument into target: host[:port] (the legacy login, cut at the
// first ':', the port read the "%d" way), host[:port]/mount or
// http(s)://[user@]host[:port]/mount (the HTTP login), IPv6 literals in
// brackets. A port outside 1-65535 is refused on every form. Prints the
// refusal, with any user and password shown as "***", and returns false
// when it cannot be used.
bool read_target(const std::string& given, Target* target);
// The same without printing: "" once target is filled, else the refusal.
std::string target_refusal(const std::string& given, Target* target);

// Whether the first argument is one of the new forms (host[:port]/mount,
// http(s)://...), which are read strictly, rather than host[:port].
bool is_new_form(const std::string& given);

// Whether text holds CR, LF or another control character, which would end
// or split a header line.
bool has_control_character(const std::string& text);

// A number of the new forms (a port, a bitrate): digits only, 1 to most.
// Returns false and leaves *value alone otherwise.
bool read_whole_number(const std::string& text, int most, int* value);

// A target loudness (--loudness): a decimal number of LUFS from -70 to -5
// ("-18", "-23.5"). Returns false and leaves *lufs alone otherwise.
bool read_loudness(const std::string& text, double* lufs);

// Reads a decimal integer the way "%d" does: leading white space, an
// optional sign, digits gathered in wrapping 32-bit arithmetic. Returns false
// and leaves *value alone when no digit follows.
bool read_decimal(const char* text, int* value);

// The legacy login's waits: before its one reconnection attempt after a
// track, and after a pass that sent nothing before the next.
constexpr int RECONNECT_WAIT_MS = 2000;
constexpr int IDLE_PASS_WAIT_MS = 1000;

// The HTTP logins' waits between attempts to log in again (and after a pass
// that sent nothing): the first RETRY_FIRST_MS, each next twice the one
// before up to RETRY_LONGEST_MS, each varied by up to RETRY_JITTER_PERCENT
// either way, so that many sources do not return to a restarted server in
// the same instant. A server that is down (no answer to the login) is tried
// every first step: only refusals make the waits grow.
constexpr int RETRY_FIRST_MS = 2000;
constexpr int RETRY_LONGEST_MS = 30000;
constexpr int RETRY_JITTER_PERCENT = 20;

// With nothing to play, the longest silence the connection is held through:
// a wait that would make it longer closes it first, cleanly, well before a
// server's own time-out (Icecast's is 10 s by default) would drop it.
constexpr int HOLD_SILENCE_MS = 5000;

// The wait after `failures` failed attempts in a row (0: before the first),
// for a draw anywhere in 0 to 2^32 - 1, spread evenly over the jitter. Pure.
int retry_wait_ms(int failures, std::uint32_t draw);

// The next draw of a xorshift generator whose state (never 0) is *state.
std::uint32_t next_draw(std::uint32_t* state);

// The pause between a completed legacy login and the first audio. Icecast
// takes the header block in one read and drops whatever audio came with it
// in that read; audio that follows the header lines this much later reaches
// the listeners whole. The HTTP login needs none: the server has read the
// request's head before it answers, and audio goes out only after that.
constexpr int LOGIN_SETTLE_MS = 200;

// run_passes's status when the host refuses what the program needs to run
// (a clock to sleep on, memory, descriptors): one line said what.
constexpr int HOST_REFUSED = -12;

// The fewest open descriptors the program streams with: standard streams,
// the connection, the file read and the one its title is read from, the
// title worker's connection, the metrics, the service manager's socket, a
// playlist read again and a next-command's pipes.
constexpr long FEWEST_DESCRIPTORS = 16;

// Logs in, streams the tracks next_track gives in passes (repeating with
// loop), logs in again after a lost connection. The new list after a reload
// follows on the same connection.
//
// The legacy login: one attempt to log in again after the track that lost
// the connection, each track tried whether or not it succeeded. The HTTP
// logins: a lost connection costs no track; before the next track the loop
// waits and tries again (retry_wait_ms, one line per failed attempt) until
// it is logged in, and a pass in which nothing could be sent is said in one
// line, the connection closed, and the source read again after the same
// waits. While a track plays, the next one is asked for as soon as the
// reader has read this one, so that it reads on into the next file. Returns
// 0, -10 (the first login failed), -11 (a pass ended without a connection,
// or --retries attempts in a row failed) or HOST_REFUSED (the clock failed).
int run_passes(const CommandLine& line);

// With outputs beyond the first: starts every output (the first is the
// top's server, named output_name), each with its own title updates, waits
// and --retries. The pass loop's logins are then the outputs' (output.h).
// False when there is one output, as always.
bool start_station_outputs(const CommandLine& line);
// The track after this one, converted ahead for the outputs of other
// shapes, with its loudness gain (loudness_gain_db, 0 without --loudness).
void convert_ahead_for_outputs(const std::string& upcoming, double gain_db);

// With --loudness, the gain that brings the track at path to the target,
// from its tags, else its measurement (the one given, or the one kept),
// held so that its peak stays below full scale; 0 when none is known or
// --loudness is off.
double loudness_gain_db(const std::string& path);
double loudness_gain_db(const std::string& path, bool measured, double lufs, double peak);

// Makes the given path absolute and checks that it leads to a regular file
// this process may run. Returns 0, or the errno value that says why not
// (EINVAL for something that is no regular file).
int find_next_command(const std::string& given, NextCommand* command);

// The answer in a finished run: nothing for a run stopped at its time-out,
// ended by a signal (but SIGPIPE after its output was cut) or with a status
// other than 0 (but 128 + SIGPIPE after its output was cut), or whose first line is empty or longer than what is read.
// Pure.
CommandAnswer read_command_answer(const ProgramRun& run, const std::string& folder, int timeout_ms);

// Starts a run beside the stream, by a thread of its own, with previous as
// TORVANE_PREVIOUS; does nothing while a run asked for has not been taken.
// take_next_command_answer waits at most wait_ms for it: false while it goes
// on or when none was asked; true with *answer once it has ended, the run
// then taken (kept when keep is set, for a later take).
void ask_next_command(const NextCommand& command, const std::string& previous);
bool next_command_asked();
bool take_next_command_answer(int wait_ms, CommandAnswer* answer, bool keep = false);

// Ends the thread, killing a run under way.
void stop_next_command();

// The state file (--state-file). keep_state writes the state (atomically: a
// reader sees the old file or the new one), with one line when it cannot,
// not repeated until it could again. read_state reads it, with one line when
// it is there but cannot be used. resume_playlist, at start with the track
// list loaded (and shuffled), puts a shuffled list back in the order the
// state keeps (when it still names the same entries) and gives the index to
// begin at, with one line that says where; 0 without a state of that
// playlist.
std::string absolute_path(const std::string& path);
void keep_state(const std::string& state_file, const PlayState& state);
bool read_state(const std::string& state_file, PlayState* state);
// With position given, a state that keeps a position within a file that is
// as it was (0: the track had begun, nothing of it kept as sent) gives that
// file's index and the position in it instead, with a line that says so; a
// file that changed is gone on after, one that is gone as before.
int resume_playlist(const std::string& state_file, const std::string& playlist, bool shuffled,
                    std::int64_t* position = nullptr);

// The control socket (--control): a Unix stream socket served by a thread
// beside the stream, one command a line, one answer a line. Bounds, so that
// no client holds up the stream or the others: a line of at most
// CONTROL_LINE_MOST bytes (a longer one is answered with an error and the
// client dropped), at most CONTROL_OUTPUT_MOST bytes of answers waiting for a
// client that does not read them (then it is dropped), a client quiet for
// CONTROL_IDLE_MS dropped, and at most CONTROL_CLIENTS_MOST clients, the one
// quiet longest dropped to make room for a new one.
constexpr std::size_t CONTROL_LINE_MOST = 4096;
constexpr std::size_t CONTROL_OUTPUT_MOST = 64 * 1024;
constexpr int CONTROL_IDLE_MS = 300000;
constexpr int CONTROL_CLIENTS_MOST = 32;
constexpr int CONTROL_QUEUE_MOST = 1000;
constexpr unsigned CONTROL_SOCKET_MODE = 0660;

enum class ControlVerb { STATUS, SKIP, QUEUE_ADD, QUEUE_LIST, UNQUEUE, TITLE, RELOAD, HELP, INVALID };

struct ControlCommand {
  ControlVerb verb = ControlVerb::INVALID;
  std::string argument;  // queue's path, title's text
  int number = 0;        // unqueue's, from 1
  std::string error;     // INVALID: why, for "error: REASON"
};

// Reads one line (without its LF; a CR before it, blanks at either end and
// the word's case do not count). Pure.
ControlCommand parse_control_line(const std::string& line);

// The JSON the answers are written in. json_text quotes text as a JSON
// string, bytes that are no UTF-8 as U+FFFD; json_number writes decimals
// places (null for what is no number); the values of json_object's fields
// and json_array's items are JSON already. iso_time_ms writes calendar
// milliseconds as "2027-01-03T05:06:07.089Z". Pure.
struct JsonField {
  std::string name;
  std::string value;
};
std::string json_text(const std::string& text);
std::string json_number(double value, int decimals);
std::string json_object(const std::vector<JsonField>& fields);
std::string json_array(const std::vector<std::string>& values);
std::string iso_time_ms(std::int64_t ms);
// null for empty text.
std::string json_text_or_null(const std::string& text);
// Where a track came from, as the status, the history and the hook name it.
const char* track_from_name(TrackFrom from);

// Why the file at path cannot be played as the stream carries it ("" when it
// can): it does not open, holds nothing to stream or is of another format.
// The one check of a track that has not begun (a request).
std::string track_refusal(const std::string& path);

// A track's facts as the status and the history give them: read from its
// file (tags, the audio's format and length), beside the stream.
struct TrackFacts {
  std::string artist, title, album;
  std::string title_sent;  // the title as sent (given by its source, or made from the tags)
  std::string format;      // "MP3", "AAC", ...; empty when it holds no audio
  double duration_s = -1;  // from the size and the average bitrate; -1 unknown
};
TrackFacts read_track_facts(const std::string& path, const std::string& given_title,
                            const std::string& fallback_title);

// The station as the control socket sees it. The streaming thread tells it
// what begins (and what the source gives after it) and takes requests and
// the titles put up by hand; the control thread asks it.
struct StationSetup {
  std::string server;  // host/mount or host:port
  bool titles = true;  // now-playing titles are sent
  int bitrate_kbps = 0;
  bool commanded = false;  // a next-command names the tracks: there is no playlist to read again
};
void open_station(const StationSetup& setup);
void station_track_begins(const NextTrack& next, const std::string& upcoming);
void station_track_ends();
// The next request, taken off the queue.
bool take_request(std::string* path);
bool has_request();
// One line of the protocol answered, without its line end.
std::string answer_control_line(const std::string& line);

// Opens the socket at path and starts its thread. Returns 0, or -1 after one
// line saying why it cannot be opened.
int start_control_socket(const std::string& path);
// Ends the thread, closes every client and removes the socket.
void stop_control_socket();

// The fallback (--fallback): load_fallback reads the file, folder or
// playlist at path at start-up (0, or -1 after one line saying why it cannot
// be used); next_fallback hands out its files in turn, round and round.
int load_fallback(const std::string& path);
bool has_fallback();
NextTrack next_fallback();
void clear_fallback();

// What each track leaves behind, handed by the streaming thread to a thread
// of its own: with --history a JSON line as it ends (history_line), appended
// whole; with --on-track a run of the program as it begins, by the
// next-command's rules (directly, in its own folder and process group, with
// only PATH, TORVANE_STATION and the track's TORVANE_FILE, TORVANE_FROM,
// TORVANE_ARTIST, TORVANE_TITLE, TORVANE_ALBUM, TORVANE_TITLE_SENT and
// TORVANE_STARTED in its environment), killed with its group after
// ON_TRACK_TIMEOUT_MS. A run still under way when later tracks begin is
// followed by the latest's alone.
constexpr int ON_TRACK_TIMEOUT_MS = 10000;

enum class TrackEnding { PLAYED, SKIPPED, CONNECTION_LOST, FAILED };

struct TrackRecord {
  std::string path;
  std::string given_title, fallback_title;
  TrackFrom from = TrackFrom::PLAYLIST;
  std::int64_t started_ms = 0;  // calendar
  double seconds_sent = 0;
  TrackEnding ending = TrackEnding::PLAYED;
};

struct TrackLogSetup {
  std::string history;   // the file, or empty
  std::string on_track;  // the program, or empty
  std::string station;   // TORVANE_STATION
};

// One line of the history, with its LF: start (UTC, ISO 8601 with
// milliseconds), seconds sent, file, artist, title, album, title_sent,
// format, from, ended. Pure.
std::string history_line(const TrackRecord& record, const TrackFacts& facts);

// Finds the program and starts the thread when either is asked for. Returns
// 0, or -1 after one line when the program cannot be run.
int start_track_log(const TrackLogSetup& setup);
void log_track_began(const TrackRecord& record);
void log_track_ended(const TrackRecord& record);
// Writes the lines still waiting, kills a run under way and ends the thread.
void stop_track_log();

// torvane --ask PATH COMMAND...: the command sent to the station listening
// at PATH, its answer printed. Returns 0 for "ok" or JSON, 1 for an error
// (the station's or the connection's).
int ask_station(const std::string& path, const std::string& command);
