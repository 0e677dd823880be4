// The entry: start-up, then the pass loop; the exit status is theirs.
#include "control/control.h"

#include "pacing/pacing.h"

int main(int argc, char** argv) {
  CommandLine line;
  int status = start_up(argc, argv, &line);
  if (status != RUN_PASSES) return status;
  track_titles = line.titles;
  if (line.titles) start_title_updates(title_route(line.target, line.title_mount), line.password);
  status = run_passes(line);
  stop_title_updates();
  return status;
}
