#pragma once

// The few things that differ between the systems the program runs on. Each
// is chosen once, when CMake configures the build; callers see one interface.
// Every function here may be called from any thread.

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "quillmarsh/error.hpp"

namespace quillmarsh::platform {

// Flushes the file's data and metadata to stable storage; on systems whose
// fsync stops at the drive's cache (macOS), through that cache as well.
Error syncFile(int fd);

// What tells one state of a file from another without reading it: which
// file it is (device and inode), its size, and its change time, to the
// nanosecond where the system keeps it (a write, a chmod, a chown or a new
// link moves it). Plain value.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t changed_s = 0;
  long changed_ns = 0;

  bool operator==(const FileStamp&) const = default;
};

// The stamp of the file that `st` (from stat, lstat or fstat) describes.
FileStamp fileStamp(const struct stat& st);

// Asks the system to start writing [offset, offset + length) of `fd` to disk
// now, without waiting, so that a later syncFile has little left to do. Does
// nothing where the system has no such call; never fails.
void startWriteback(int fd, off_t offset, off_t length);

// Opens a new regular file without a name in directory `dirfd`, for reading
// and writing, close-on-exec, with mode 0666 less the umask. If the process
// dies, the file vanishes with it. Fails where the system or the file system
// cannot do this; callers then fall back to a named file.
Error openUnnamed(int dirfd, UniqueFd* out);

// Gives the unnamed file `fd` (from openUnnamed) the name `name` in `dirfd`.
// Fails with EEXIST when the name is taken.
Error linkUnnamed(int fd, int dirfd, const char* name);

// Arranges that a child started with `actions` and `attr` inherits no
// descriptor but its standard streams and, when `also` is the first
// descriptor after them (STDERR_FILENO + 1), that one (which the caller's
// actions make), whatever close-on-exec flags the
// process's descriptors carry. `flags` are the attribute flags the caller
// will set; this may add to them.
Error inheritOnlyStandardStreams(posix_spawn_file_actions_t* actions, short* flags, int also = -1);

// A connected pair of stream sockets, both close-on-exec, neither able to
// raise SIGPIPE where the system has a socket option for that (macOS);
// sendNoSignal covers the rest. Fails with the errno of socketpair (EMFILE,
// ENFILE) or of fcntl.
Error socketPair(UniqueFd* a, UniqueFd* b);

// send(2) of `n` bytes on the stream socket `fd` that never raises SIGPIPE,
// whatever the process's disposition of it: MSG_NOSIGNAL where the system
// has it, SO_NOSIGPIPE (set here too) where it has that. Returns what send
// returns; EPIPE where the peer is gone.
ssize_t sendNoSignal(int fd, const void* data, size_t n);

// A descriptor that refers to the process `pid` (this process's child, or
// its parent's), for as long as this descriptor is open, whatever becomes
// of the number: readable once the process has ended. Invalid where the
// system has no such thing (pidfd_open: Linux 5.3; errno ENOSYS) or the
// process is gone already (errno ESRCH). Async-signal-safe.
UniqueFd openProcess(pid_t pid);

// Sends `sig` to the process that `process` (from openProcess) refers to;
// nothing once it has ended, whoever collected it. False when not sent.
bool signalProcess(int process, int sig);

// Whether startTiedToParent starts processes on this system (Linux's
// PR_SET_PDEATHSIG); where not, a release is started with posix_spawn and
// only its own watch of the health channel ends it with its parent.
bool canTieToParent();

// The descriptor that the processes this thread starts as releases
// (restart, startTiedToParent) get as their standard input while the
// object lives (UpdateSettings::release_stdin; borrowed, it must stay open,
// and is duplicated into the child); -1, and where none is in force, the
// null device. The check cycle makes one for its run. Not movable; the
// thread that made it destroys it.
class ReleaseStdinScope {
 public:
  explicit ReleaseStdinScope(int fd);
  ~ReleaseStdinScope();
  ReleaseStdinScope(const ReleaseStdinScope&) = delete;
  ReleaseStdinScope& operator=(const ReleaseStdinScope&) = delete;

 private:
  int before_;
};

// The descriptor in force on this thread (ReleaseStdinScope); -1: none.
int releaseStdin();

// Starts `path` with `argv` and `envp` as a release on probation is
// started: standard input the null device (or releaseStdin()), standard output and error this
// process's, `health_fd` as its descriptor STDERR_FILENO + 1 and no other
// descriptor, in a process group of its own, no signal blocked; and tied to
// the calling thread: the system sends the child SIGKILL once that thread
// ends, unless the child undoes it (untieFromParent). The tie is made in
// the child before the exec, so that it holds for a program that never
// takes its health channel. Returns 0 and sets *pid once the exec
// succeeded, else the errno of what failed (the exec's own among them:
// ENOEXEC, ETXTBSY, ...); ENOSYS where canTieToParent is false. The caller
// collects the child. Any thread; the child runs no code of this process's
// but async-signal-safe calls.
int startTiedToParent(const char* path, char* const argv[], char* const envp[], int health_fd, pid_t* pid);

// Forks a watcher: a child of this process that keeps only descriptor
// `keep` (every other one closed), leads a process group of its own (so
// that neither the terminal's signals nor a signal to this process's group
// reach it), ignores SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGPIPE, runs
// `body(keep, arg)` and exits. `body` runs in the forked child of a process
// that may have threads: async-signal-safe calls only, no allocation, no
// lock. Returns 0 and sets *pid in the caller, which collects the child;
// else fork's errno. Any thread.
int forkWatcher(int keep, void (*body)(int keep, void* arg), void* arg, pid_t* pid);

// Undoes startTiedToParent's tie in this process, which its parent made
// for the thread the process started on: call it on that thread (a static
// initialiser's). Nothing where there is no such tie.
void untieFromParent();

// Gives the calling thread, and so the process when it is the one the
// process started on, the name that ps, top and pgrep show: the last
// component of argument zero, as the system keeps it (Linux:
// /proc/self/cmdline, at most 15 bytes of it). Where a process cannot
// choose that name (macOS takes it from the file it started, for good)
// nothing.
void nameAsArgumentZero();

// True when the open file `fd` is the very file this process runs, on a
// system that refuses every write to a running program's file (ETXTBSY):
// its bytes cannot change while this process lives. False where that
// cannot be told (macOS, a portable build).
bool isRunningImage(int fd);

// The file this process runs, as the system names it (/proc/self/exe on
// Linux, _NSGetExecutablePath on macOS), links not yet resolved; empty
// where the system cannot tell (a portable build).
std::string ownProgramFile();

// This machine's name (gethostname); empty where it has none.
std::string hostName();

// This machine's identity as the system keeps it: the host UUID
// (gethostuuid) on macOS, /etc/machine-id (or D-Bus's copy of it) on
// Linux; empty where there is none. Never fails.
std::string machineId();

// The folder under which this user's programs keep their state, by the
// system's convention: ~/Library/Application Support on macOS;
// $XDG_STATE_HOME where it is absolute, else ~/.local/state, elsewhere.
// Empty when $HOME is needed and is unset or not absolute. Reads the
// environment.
std::string userStateHome();

// Where this system's package managers keep what they installed, for the
// question whether a program's file is a package's
// (src/updater/install/replaceable.hpp). Every path is absolute; an empty one, or
// an empty list, is a manager this system has none of.
struct PackageRoots {
  // dpkg's database: a NAME.list (or NAME:ARCH.list) of the paths of each
  // installed package, one a line.
  std::string dpkg_info;
  // The rpm command's paths; the first that is an executable file is asked
  // (rpm -qf), with a fixed argument list and environment.
  std::vector<std::string> rpm;
  // Folders that hold each snap as NAME/REVISION/...
  std::vector<std::string> snap;
  // Flatpak installations, each holding app/ID/... and runtime/ID/...
  std::vector<std::string> flatpak;
  // What a sandbox says of itself in its environment: $SNAP (its files)
  // and $SNAP_NAME inside a snap; $FLATPAK_ID inside a flatpak, whose
  // files are then under /app. Empty outside one.
  std::string snap_self;
  std::string snap_name;
  std::string flatpak_id;
  // How long rpm may take before it is ended and its answer taken as none.
  std::chrono::milliseconds rpm_time{5000};
};

// This system's: on Linux dpkg's /var/lib/dpkg/info, rpm in /usr/bin or
// /bin, snaps under /snap and /var/lib/snapd/snap, flatpaks under
// /var/lib/flatpak and the user's $XDG_DATA_HOME/flatpak (else
// ~/.local/share/flatpak); on macOS none of these (Homebrew's Cellar is
// told by the path alone, on every system). Reads the environment.
PackageRoots packageRoots();

}  // namespace quillmarsh::platform
