// Started by the restart tests in place of the program: writes what it was
// given (arguments, standard input, open descriptors, working directory,
// process group, one environment variable) to $QUILLMARSH_PROBE_REPORT.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* report = std::getenv("QUILLMARSH_PROBE_REPORT");
  if (report == nullptr) return 2;
  std::string out;
  for (int i = 0; i < argc; ++i) out += "arg=" + std::string(argv[i]) + "\n";
  struct stat in, null;
  const bool null_stdin = ::fstat(0, &in) == 0 && ::stat("/dev/null", &null) == 0 &&
                          in.st_dev == null.st_dev && in.st_ino == null.st_ino;
  out += std::string("stdin=") + (null_stdin ? "null" : "other") + "\n";
  out += "fds=";
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) out += std::to_string(fd) + ",";
  }
  out += "\n";
  char cwd[4096];
  out += std::string("cwd=") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
  out += "pgrp=" + std::to_string(::getpgrp()) + "\nsid=" + std::to_string(::getsid(0)) + "\n";
  const char* token = std::getenv("QUILLMARSH_PROBE_TOKEN");
  out += std::string("token=") + (token ? token : "") + "\n";
  if (::write(1, "probe on stdout\n", 16) != 16) return 4;

  const std::string tmp = std::string(report) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 3;
  const bool written = std::fputs(out.c_str(), f) >= 0;
  if (std::fclose(f) != 0 || !written) return 3;
  // The test sees all of it or nothing.
  return std::rename(tmp.c_str(), report) == 0 ? 0 : 3;
}
