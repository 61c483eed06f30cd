// `dxesim boot BOARD.toml` as a whole process, as a user runs it: process start, board read,
// boot, report (written to /dev/null). Wall time per process; minor page faults per process as
// a counter (the memory the process touches).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "ShippedBoards.h"

extern char **environ;

namespace {

long ChildMinorFaults() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return u.ru_minflt;
}

void RunDxesim(const std::string &board) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string exe = EDID_DXESIM, boot = "boot";
  char *argv[] = {exe.data(), boot.data(), const_cast<char *>(board.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, environ) != 0)
    throw std::runtime_error("cannot start " + exe);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
}

void ProcessBench(benchmark::State &state, std::string board) {
  const long faults_before = ChildMinorFaults();
  for (auto _ : state) RunDxesim(board);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["page_faults"] =
      static_cast<double>(ChildMinorFaults() - faults_before) / static_cast<double>(state.iterations());
}

}  // namespace

namespace bench {

void RegisterProcessBenchmarks() {
  for (const char *name : {"flash-spi", "flash-jedec"})
    benchmark::RegisterBenchmark((std::string("Process/dxesim_boot/") + name).c_str(), ProcessBench,
                                 std::string(EDID_BOARDS_DIR) + "/" + name + ".toml")
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
}

}  // namespace bench
