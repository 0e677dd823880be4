// The entry: start-up, then the pass loop; the exit status is theirs.
#include "control/control.h"

int main(int argc, char** argv) {
  CommandLine line;
  int status = start_up(argc, argv, &line);
  if (status != RUN_PASSES) return status;
  return run_passes(line);
}
