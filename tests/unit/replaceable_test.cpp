// Whether a copy may replace its file: each package manager's rule against
// real files laid out as that manager lays them out, in folders the test
// passes as the managers' roots; the user's rights as another user (nobody)
// meets them, where the test runs as root.
#include "updater/install/replaceable.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "program/console_observer.hpp"
#include "support.hpp"

namespace quillmarsh {
namespace {

// The user the rights are tried as, when the test runs as root.
constexpr uid_t kNobody = 65534;

// Resolves links in a path that exists and returns a missing one as it was given. The tests below
// build their expected text from a resolved root, because checkReplaceable names the resolved file
// in its answer; a temporary folder that lies behind a link would otherwise never compare equal.
std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) != nullptr ? std::string(buf) : path;
}

// Makes each folder on the way, then the whole path. For "/a/b/c" the loop tries "/", "/a" and
// "/a/b", and the call after it makes "/a/b/c". Results are ignored because a folder that already
// exists is fine; a real failure shows up when a file is later put there. The path must be
// absolute.
void mkdirs(const std::string& path, mode_t mode = 0755) {
  for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
    ::mkdir(path.substr(0, at).c_str(), mode);
  ::mkdir(path.c_str(), mode);
}

// A file at `path`, its folders made.
std::string place(const std::string& path, const std::string& bytes = "build", mode_t mode = 0755) {
  // The path needs a slash: without one, rfind gives npos and the whole name would be made as a
  // folder, where the file should go.
  mkdirs(path.substr(0, path.rfind('/')));
  qmtest::writeFile(path, bytes, mode);
  return path;
}

// "KIND CODE DETAIL WHAT" of an answer, or "ok".
std::string said(const Error& e) {
  // One comparison of this text checks everything an answer carries. For a package the detail is
  // its name, for missing rights it is the folder, and the last part is the file in both cases.
  return e.ok() ? "ok" : qmtest::EventLog::describe(e) + " " + e.detail() + " " + e.what();
}

// checkReplaceable's answer, as said(), given as user `uid` (the test's
// own when it is not root): in a child that takes that user, when it does.
std::string askAs(uid_t uid, const std::string& file, const platform::PackageRoots& roots) {
  // No child is needed when the user asked for is the one running, which is the usual case without
  // root.
  if (uid == ::geteuid()) return said(checkReplaceable(file, roots, nullptr));
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  // Giving up root cannot be undone in this process, so a child does it and sends its answer back
  // through the pipe. The child leaves by _exit so that it never returns into the test runner as a
  // second copy of it.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first: once the user id is no longer root's, setgid to another group would be
    // refused. The user's number serves as the group's as well.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const std::string s = said(checkReplaceable(file, roots, nullptr));
    const ssize_t n = ::write(fds[1], s.data(), s.size());
    ::_exit(n == static_cast<ssize_t>(s.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // Reads until end of file, which comes only because the parent has closed its own writing end
  // and the child's closes on exit. Reading before waitpid also keeps a long answer from blocking
  // the child on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child that could not change user or write its whole answer gives a text no case expects, so
  // it cannot pass for "ok".
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed";
}

// The KIND and CODE that begin said()'s text for each manager. The code is the enumerator's own
// number, taken from the enum so that renumbering it does not break the expected texts.
const std::string kDpkg = "package managed " + std::to_string(int(PackageManager::kDpkg));
const std::string kRpm = "package managed " + std::to_string(int(PackageManager::kRpm));
const std::string kBrew = "package managed " + std::to_string(int(PackageManager::kHomebrew));
const std::string kSnap = "package managed " + std::to_string(int(PackageManager::kSnap));
const std::string kFlatpak = "package managed " + std::to_string(int(PackageManager::kFlatpak));

// A match must be a whole line of a regular file named "<package>.list", and the package is the
// file's name without that ending.
TEST(DpkgOwnerTest, FindsTheListThatHasThePathAsALine) {
  qmtest::TempDir t;
  const std::string info = t / "info";
  mkdirs(info);
  qmtest::writeFile(info + "/foo.list", "/.\n/opt\n/opt/foo\n/opt/foo/quillmarsh\n/opt/foo/doc\n");
  qmtest::writeFile(info + "/bar:amd64.list", "/usr\n/usr/bin\n/usr/bin/bar");  // no newline at its end
  qmtest::writeFile(info + "/first.list", "/srv/first\n/srv/other\n");
  // Three near misses for "/opt/baz/quillmarsh": each line contains it as a substring, so a search
  // that did not check both the start and the end of the line would wrongly report baz.
  qmtest::writeFile(info + "/baz.list",
                    "/opt/baz/quillmarsh-old\n/opt/baz/quillmarsh.d/x\nx/opt/baz/quillmarsh\n");
  qmtest::writeFile(info + "/qux.md5sums", "/opt/qux/quillmarsh\n");  // not a list
  qmtest::writeFile(info + "/.list", "/opt/nameless/quillmarsh\n");   // no package's name
  // A folder with a list's name has to be passed over without spoiling the search through the
  // other lists.
  mkdirs(info + "/dir.list");
  ::symlink("foo.list", (info + "/linked.list").c_str());  // a link is not dpkg's
  // The real list lies outside the info folder and is reachable only through away.list, so finding
  // its path would prove that a link had been followed.
  qmtest::writeFile(t / "elsewhere.list", "/opt/linked/quillmarsh\n");
  ::symlink((t / "elsewhere.list").c_str(), (info + "/away.list").c_str());
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    const char* want;  // the package, or "" for none
  };
  // The empty path must match nothing, although the text after a list's final newline is empty
  // too.
  const Case cases[] = {
      {"a line in the middle", {"/opt/foo/quillmarsh"}, "foo"},
      {"the last line, without its newline, and a multiarch name", {"/usr/bin/bar"}, "bar:amd64"},
      {"the first line", {"/srv/first"}, "first"},
      {"one of several names", {"/nowhere/q", "/opt/foo/quillmarsh"}, "foo"},
      {"only a longer path, a path inside, or one ending so", {"/opt/baz/quillmarsh"}, ""},
      {"another of dpkg's files", {"/opt/qux/quillmarsh"}, ""},
      {"a list with no name", {"/opt/nameless/quillmarsh"}, ""},
      {"a list through a link", {"/opt/linked/quillmarsh"}, ""},
      {"listed nowhere", {"/opt/none/quillmarsh"}, ""},
      {"an empty path", {""}, ""},
  };
  for (const Case& c : cases) {
    // A fresh string for each case, so that a name found for one cannot be seen in the next.
    std::string package;
    const bool owned = dpkgOwner(info, c.paths, &package);
    EXPECT_EQ(owned ? package : "", c.want) << c.name;
  }
  std::string package;
  EXPECT_FALSE(dpkgOwner(t / "missing", {"/opt/foo/quillmarsh"}, &package)) << "no database";
}

TEST(ReplaceableTest, EachManagersFileIsItsPackages) {
  qmtest::TempDir t;
  const std::string root = real(t.path());
  // The roots the cases share. Each case changes its own copy, so one case's managers do not reach
  // another.
  platform::PackageRoots base;
  base.dpkg_info = root + "/info";
  mkdirs(base.dpkg_info);
  const std::string deb = place(root + "/opt/pkg/quillmarsh");
  qmtest::writeFile(base.dpkg_info + "/pkg.list", root + "/opt\n" + deb + "\n");
  // A folder reached through a link, as /bin is on a merged /usr: dpkg
  // lists the path through the link.
  place(root + "/usr/lib/merged/quillmarsh");
  ::symlink("usr/lib/merged", (root + "/merged").c_str());
  // The list has the path through the link, while the expected answer names the file under
  // usr/lib/merged. The lookup therefore has to try the path as given as well as the resolved one.
  qmtest::writeFile(base.dpkg_info + "/merged.list", root + "/merged/quillmarsh\n");
  const std::string brew = place(root + "/brew/Cellar/hello/2.12/bin/hello");
  mkdirs(root + "/brew/bin");
  ::symlink("../Cellar/hello/2.12/bin/hello", (root + "/brew/bin/hello").c_str());
  // Only one folder lies between Cellar and the file, with no version folder as in
  // Cellar/hello/2.12, so this is not Homebrew's layout and must not be claimed for it.
  const std::string shallow = place(root + "/Cellar/hello/hello");
  const std::string snap = place(root + "/snap/tool/12/bin/tool");
  const std::string self = place(root + "/self/bin/q");
  const std::string flatpak = place(root + "/flatpak/app/org.example.App/x86_64/stable/c0/files/bin/q");
  // Inside the flatpak root but not under app/<id>/, so there is no application to name.
  const std::string repo = place(root + "/flatpak/repo/objects/q");
  const std::string plain = place(root + "/plain/quillmarsh");
  const std::string argv_check =
      "[ $# = 4 ] && [ \"$1\" = -qf ] && [ \"$2\" = --queryformat ] && "
      "[ \"$3\" = '%{NAME}\\n' ] && [ \"$4\" = '" +
      plain + "' ] && [ \"$LC_ALL\" = C ]";
  const std::string rpm_yes =
      place(root + "/rpm/yes", "#!/bin/sh\n" + argv_check + " && echo fakepkg && exit 0\nexit 9\n");
  // It prints a sentence on standard output and exits 1, so the exit status has to be heeded or
  // the sentence would be taken for a package's name.
  const std::string rpm_no =
      place(root + "/rpm/no", "#!/bin/sh\necho \"file $4 is not owned by any package\"\nexit 1\n");
  // exec turns the shell into the sleep, so ending the started process leaves no sleep running
  // behind it.
  const std::string rpm_hang = place(root + "/rpm/hang", "#!/bin/sh\nexec sleep 60\n");
  // Every line is a believable name, but the output has no end and no exit status follows, so it
  // must not count as an answer.
  const std::string rpm_loud = place(root + "/rpm/loud", "#!/bin/sh\nwhile :; do echo fakepkg; done\n");

  struct Case {
    const char* name;
    std::string file;
    std::function<void(platform::PackageRoots&)> roots;
    std::string want;
  };
  const auto none = [](platform::PackageRoots&) {};
  const Case cases[] = {
      {"dpkg lists the file", deb, none, kDpkg + " pkg " + deb},
      {"started as ./ from its folder", root + "/opt/pkg/./quillmarsh", none, kDpkg + " pkg " + deb},
      {"dpkg lists it through a linked folder", root + "/merged/quillmarsh", none,
       kDpkg + " merged " + root + "/usr/lib/merged/quillmarsh"},
      {"no dpkg here", deb, [](platform::PackageRoots& r) { r.dpkg_info.clear(); }, "ok"},
      {"under a Cellar", brew, none, kBrew + " hello " + brew},
      {"linked to from Homebrew's bin", root + "/brew/bin/hello", none, kBrew + " hello " + brew},
      {"a folder named Cellar alone", shallow, none, "ok"},
      {"a snap's", snap, [&](platform::PackageRoots& r) { r.snap = {root + "/snap/"}; },
       kSnap + " tool " + snap},
      {"inside its own snap", self,
       [&](platform::PackageRoots& r) {
         r.snap_self = root + "/self";
         r.snap_name = "mine";
       },
       kSnap + " mine " + self},
      {"a flatpak's", flatpak, [&](platform::PackageRoots& r) { r.flatpak = {root + "/flatpak"}; },
       kFlatpak + " org.example.App " + flatpak},
      {"elsewhere in a flatpak installation", repo,
       [&](platform::PackageRoots& r) { r.flatpak = {root + "/flatpak"}; }, "ok"},
      {"rpm owns it, asked as the argument list says", plain,
       [&](platform::PackageRoots& r) {
         // A path with no program is passed over and the next one is asked.
         r.rpm = {root + "/rpm/missing", rpm_yes, rpm_no};
       },
       kRpm + " fakepkg " + plain},
      {"rpm owns none", plain,
       [&](platform::PackageRoots& r) {
         // The second rpm would claim this file, so "ok" shows that the first one's no is final.
         r.rpm = {rpm_no, rpm_yes};
       },
       "ok"},
      {"rpm that never ends", plain,
       [&](platform::PackageRoots& r) {
         r.rpm = {rpm_hang};
         // Far below the script's 60 seconds, so the case ends by the time limit and not by the
         // sleep.
         r.rpm_time = std::chrono::milliseconds(300);
       },
       "ok"},
      {"rpm that never stops talking", plain, [&](platform::PackageRoots& r) { r.rpm = {rpm_loud}; }, "ok"},
      {"a plain file of the user's", plain, none, "ok"},
      {"no file there", root + "/plain/missing", none, "ok"},
  };
  for (const Case& c : cases) {
    platform::PackageRoots roots = base;
    c.roots(roots);
    EXPECT_EQ(said(checkReplaceable(c.file, roots, nullptr)), c.want) << c.name;
  }
}

TEST(ReplaceableTest, AFileThisUserCannotReplaceIsNot) {
  qmtest::TempDir t;
  const bool root_user = ::geteuid() == 0;
  // Root passes the permission checks tried here, so under root the questions are asked as nobody.
  const uid_t user = root_user ? kNobody : ::geteuid();
  ::chmod(t.path().c_str(), 0755);  // nobody may look inside
  const std::string root = real(t.path());
  platform::PackageRoots roots;
  // Root's folder, which nobody may not write; without root, one this user
  // may not write.
  const std::string locked = place(root + "/locked/quillmarsh");
  ::chmod((root + "/locked").c_str(), root_user ? 0755 : 0555);
  // The file belongs to the user running the test and is not writable by others, yet nobody may
  // replace it: a rename needs write permission on the folder, not on the file.
  const std::string open = place(root + "/open/quillmarsh");
  ::chmod((root + "/open").c_str(), 0777);
  // In a folder with mode 01777 anyone may add files, but only a file's owner, the folder's owner
  // or root may rename over one. Both files start as the running user's; under root the second is
  // then given to nobody, which makes the pair differ.
  const std::string theirs = place(root + "/sticky/theirs");
  const std::string mine = place(root + "/sticky/mine");
  ::chmod((root + "/sticky").c_str(), 01777);
  if (root_user && ::chown(mine.c_str(), kNobody, kNobody) != 0) FAIL() << "chown";
  struct Case {
    const char* name;
    std::string file;
    std::string want;
    bool needs_root;
  };
  const Case cases[] = {
      {"a folder this user cannot write", locked,
       "not replaceable " + std::to_string(EACCES) + " " + root + "/locked " + locked, false},
      {"a folder anyone may write", open, "ok", false},
      {"another user's file in a sticky folder", theirs,
       "not replaceable " + std::to_string(EPERM) + " " + root + "/sticky " + theirs, true},
      {"this user's own file in a sticky folder", mine, "ok", true},
  };
  for (const Case& c : cases) {
    // Without root both files in the sticky folder belong to this user, so there is no other
    // user's file to be refused.
    if (c.needs_root && !root_user) {
      std::printf("skipped \"%s\": needs root, to make another user's file\n", c.name);
      continue;
    }
    EXPECT_EQ(askAs(user, c.file, roots), c.want) << c.name;
  }
  if (root_user) {
    EXPECT_EQ(askAs(0, theirs, roots), "ok") << "root may replace any file in a sticky folder";
  }
  ::chmod((root + "/locked").c_str(), 0755);
}

// The check keeps its last answer and looks again when the file is a different one; news tells
// whether the answer differs from the one before.
TEST(ReplaceableTest, TheAnswerIsAskedAgainOnlyOnceTheFileChanges) {
  qmtest::TempDir t;
  const std::string root = real(t.path());
  platform::PackageRoots roots;
  roots.dpkg_info = root + "/info";
  mkdirs(roots.dpkg_info);
  const std::string file = place(root + "/opt/p/quillmarsh");
  ReplaceCheck check;
  // Starts as true so that the first call has to set it to false itself.
  bool news = true;
  EXPECT_EQ(said(check.ask(file, roots, nullptr, &news)), "ok");
  EXPECT_FALSE(news) << "a first answer that it may is no news";
  // A package that lists the file now, the file itself unchanged: not
  // asked again.
  qmtest::writeFile(roots.dpkg_info + "/p.list", file + "\n");
  // The earlier answer stands even though a fresh look would now find package p: the list is in
  // the info folder, and neither the file nor its own folder was touched.
  EXPECT_EQ(said(check.ask(file, roots, nullptr, &news)), "ok") << "the file and its folder did not change";
  EXPECT_FALSE(news);
  // The package's install puts its own file there.
  place(root + "/opt/p/.new", "packaged");
  // A rename puts a different file at the path, as an install does, and that is what causes the
  // new look.
  ASSERT_EQ(::rename((root + "/opt/p/.new").c_str(), file.c_str()), 0);
  EXPECT_EQ(said(check.ask(file, roots, nullptr, &news)), kDpkg + " p " + file)
      << "a new file is asked again";
  EXPECT_TRUE(news);
  EXPECT_EQ(said(check.ask(file, roots, nullptr, &news)), kDpkg + " p " + file);
  EXPECT_FALSE(news) << "the same answer is heard once";
  // The package removed, and the file with it.
  ASSERT_EQ(::unlink((roots.dpkg_info + "/p.list").c_str()), 0);
  // Removing the list alone would go unnoticed, for the same reason that adding it did, so a new
  // file is put in place as well.
  place(root + "/opt/p/.new", "own again");
  ASSERT_EQ(::rename((root + "/opt/p/.new").c_str(), file.c_str()), 0);
  EXPECT_EQ(said(check.ask(file, roots, nullptr, &news)), "ok");
  EXPECT_TRUE(news) << "that it may again is news too";
}

// The paths are never created here: the line is made from the error alone. For a folder problem
// the error's code picks the reason, with EACCES, EROFS and EPERM each giving a different
// sentence.
TEST(ReplaceableTest, TheProgramSaysWhyInOneLine) {
  struct Case {
    Error why;
    const char* want;
  };
  const Case cases[] = {
      {Error::packageManaged("/opt/foo/quillmarsh", PackageManager::kDpkg, "foo"),
       "quillmarsh: /opt/foo/quillmarsh belongs to dpkg package foo; update it with the package manager"},
      {Error::packageManaged("/opt/homebrew/Cellar/q/1/bin/q", PackageManager::kHomebrew, "q"),
       "quillmarsh: /opt/homebrew/Cellar/q/1/bin/q belongs to Homebrew package q; update it with the package "
       "manager"},
      {Error::notReplaceable("/srv/q/quillmarsh", "/srv/q", EACCES),
       "quillmarsh: cannot update /srv/q/quillmarsh: this user cannot write its folder /srv/q"},
      {Error::notReplaceable("/srv/q/quillmarsh", "/srv/q", EROFS),
       "quillmarsh: cannot update /srv/q/quillmarsh: its folder /srv/q is on a read-only file system"},
      {Error::notReplaceable("/tmp/q/quillmarsh", "/tmp/q", EPERM),
       "quillmarsh: cannot update /tmp/q/quillmarsh: it is another user's file in the sticky folder /tmp/q"},
  };
  for (const Case& c : cases) EXPECT_EQ(blockedLine("quillmarsh", c.why), c.want) << c.why.toString();
}

}  // namespace
}  // namespace quillmarsh
