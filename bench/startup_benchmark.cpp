// The start of a program that reads one setting: `vimo get PATH` on a file store against
// `git config --get KEY` on a file of its own, each spawned with posix_spawn, one after the other
// in every iteration and the two in turn going first, so that a drift of the machine falls on
// both alike. Each must find its value (exit status 0). The counters give the median time of
// each and their ratio, and the shared objects that each maps, as the loader reports them
// (LD_DEBUG=files, in a run of its own that is not timed) with the loader itself: the count of .so
// files in its /proc/PID/maps.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `arguments` with `extra` before this process's environment, its standard output and error
// to `output` (created), and returns its wait status.
int run(const std::vector<std::string>& arguments, const std::vector<std::string>& extra,
        const std::string& output) {
  std::vector<char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& setting : extra) {
    envp.push_back(const_cast<char*>(setting.c_str()));
  }
  for (char** setting = environ; *setting != nullptr; ++setting) {
    envp.push_back(*setting);
  }
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  int status = -1;
  if (error != 0 || ::waitpid(pid, &status, 0) != pid) {
    return -1;
  }
  return status;
}

// The shared objects that the loader maps for `arguments`: the objects that LD_DEBUG=files says
// it made a link map for, and the loader itself. -1 if the program failed.
int sharedObjects(const std::vector<std::string>& arguments, const std::string& log) {
  if (run(arguments, {"LD_DEBUG=files"}, log) != 0) {
    return -1;
  }
  std::ifstream lines(log);
  int count = 1;
  for (std::string line; std::getline(lines, line);) {
    count += line.find("generating link map") != std::string::npos ? 1 : 0;
  }
  return count;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_VimoGetAgainstGitConfig(benchmark::State& state) {
  const bench::TempFolder folder("vimo-startup");
  const std::string store = folder.file("attributes.db");
  const std::string config = folder.file("config");
  const std::string output = folder.file("output");
  const std::vector<std::string> vimo = {VIMO_TOOL_FILE, "--store", store, "get", "app:/name"};
  const std::vector<std::string> git = {GIT_FILE, "config", "--file", config, "--get", "app.name"};
  if (run({VIMO_TOOL_FILE, "--store", store, "set", "app:/name", "startup"}, {}, output) != 0 ||
      run({GIT_FILE, "config", "--file", config, "app.name", "startup"}, {}, output) != 0) {
    state.SkipWithError("cannot write the value to read");
    return;
  }
  std::vector<double> vimoTimes;
  std::vector<double> gitTimes;
  // Runs `arguments` and keeps its time in milliseconds; false if it did not find its value.
  const auto timed = [&output](const std::vector<std::string>& arguments,
                               std::vector<double>& times) {
    const auto start = Clock::now();
    const int status = run(arguments, {}, output);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    return status == 0;
  };
  bool vimoFirst = true;  // the two take turns at going first
  for (auto _ : state) {
    const bool found = vimoFirst ? timed(vimo, vimoTimes) && timed(git, gitTimes)
                                 : timed(git, gitTimes) && timed(vimo, vimoTimes);
    if (!found) {
      state.SkipWithError("a read did not find its value");
      return;
    }
    vimoFirst = !vimoFirst;
    state.SetIterationTime(vimoTimes.back() / 1000);
  }
  state.counters["vimo_ms"] = median(vimoTimes);
  state.counters["git_ms"] = median(gitTimes);
  state.counters["vimo_over_git"] = median(vimoTimes) / median(gitTimes);
  state.counters["vimo_objects"] = sharedObjects(vimo, folder.file("vimo.log"));
  state.counters["git_objects"] = sharedObjects(git, folder.file("git.log"));
}
BENCHMARK(BM_VimoGetAgainstGitConfig)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
