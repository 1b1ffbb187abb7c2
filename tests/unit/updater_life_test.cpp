#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "quillmarsh/updater.hpp"
#include "support.hpp"
#include "updater/channel/offer.hpp"

namespace quillmarsh {
namespace {

using Events = std::vector<std::string>;

// Settings of a copy that is up to date with its pinned target: every
// cycle reports onCheck and nothing more, once an hour unless hurried.
UpdateSettings upToDate(std::shared_ptr<UpdateObserver> observer) {
  UpdateSettings s;
  s.running_version = "1.0";
  s.target = {"1.0", "", "", 0};
  s.period = std::chrono::hours(1);
  s.observer = std::move(observer);
  return s;
}

template <typename Done>
bool within(std::chrono::milliseconds limit, Done done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::usleep(1000);
  }
  return true;
}

// Destroys the Updater it is given from the first onCheck after it holds
// it, on the cycle's own thread.
class DestroyingObserver : public UpdateObserver {
 public:
  void onCheck(std::string_view) override {
    std::unique_ptr<Updater> mine;
    {
      std::lock_guard<std::mutex> lock(mu_);
      mine = std::move(updater_);
    }
    if (!mine) return;  // not handed over yet: the next cycle's
    mine.reset();
    destroyed_.store(true);
  }
  void give(std::unique_ptr<Updater> u) {
    std::lock_guard<std::mutex> lock(mu_);
    updater_ = std::move(u);
  }
  bool destroyed() const { return destroyed_.load(); }

 private:
  std::mutex mu_;
  std::unique_ptr<Updater> updater_;
  std::atomic<bool> destroyed_{false};
};

TEST(UpdaterLifeTest, DestroyedFromItsOwnCallbackItStopsWithoutAborting) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old build", 0755);
  auto observer = std::make_shared<DestroyingObserver>();
  std::weak_ptr<DestroyingObserver> watched = observer;
  // Its first cycle comes by itself: nothing here touches the Updater once
  // the observer holds it.
  UpdateSettings s = upToDate(observer);
  s.period = std::chrono::milliseconds(20);
  auto updater = std::make_unique<Updater>(s, t / "prog");
  Updater* raw = updater.get();
  ASSERT_TRUE(raw->start().ok());
  observer->give(std::move(updater));
  s = {};
  observer.reset();
  // The thread ends once the callback returns, and lets go of the settings
  // (the observer among them) as it does.
  EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return watched.expired(); }))
      << "the cycle's thread did not end after its Updater was destroyed from its callback";
}

TEST(UpdaterLifeTest, StartAfterStopRunsANewCycle) {
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old build", 0755);
  auto log = std::make_shared<qmtest::EventLog>();
  Updater updater(upToDate(log), t / "prog");
  ASSERT_TRUE(updater.start().ok());
  updater.checkNow();
  ASSERT_TRUE(within(std::chrono::seconds(3), [&] { return log->events().size() == 1; })) << "first cycle";
  updater.stop();
  ASSERT_TRUE(updater.start().ok()) << "start after stop";
  updater.checkNow();
  EXPECT_TRUE(within(std::chrono::seconds(3), [&] { return log->events().size() == 2; }))
      << "no cycle after the second start: " << ::testing::PrintToString(log->events());
  EXPECT_EQ(log->events(), (Events{"check 1.0", "check 1.0"}));
  updater.stop();
}

TEST(UpdaterLifeTest, AnOfferEndsWithTheCycleThatMadeIt) {
  // The board: once its cycle is over, nothing is on offer and install()
  // says why, until a new cycle reopens it.
  OfferBoard board;
  const Release r{"2.0.0", "http://127.0.0.1:1/b", std::string(64, 'a'), 1};
  ASSERT_TRUE(board.post(r));
  ASSERT_EQ(board.snapshot("1.0.0").offered.version, "2.0.0");
  board.close();
  EXPECT_TRUE(board.snapshot("1.0.0").offered.version.empty()) << "a closed offer is still shown";
  const Error e = board.install();
  EXPECT_EQ(e.kind(), ErrorKind::kRefused);
  EXPECT_NE(e.toString().find("cycle has ended"), std::string::npos) << e.toString();
  board.reopen();
  EXPECT_NE(board.install().toString().find("no release is on offer"), std::string::npos);

  // The updater: stopped, its cycle's offer is gone with it.
  qmtest::TempDir t;
  qmtest::writeFile(t / "prog", "old build", 0755);
  UpdateSettings s = upToDate(nullptr);
  s.install = Install::kWhenAsked;
  Updater updater(s, t / "prog");
  ASSERT_TRUE(updater.start().ok());
  updater.stop();
  EXPECT_NE(updater.install().toString().find("cycle has ended"), std::string::npos)
      << updater.install().toString();
}

}  // namespace
}  // namespace quillmarsh
