#include "streams/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "eventually.hpp"

namespace quorindale {
namespace {

TEST(Channel, DeliversInOrderThenEndsOnceEverySenderIsGone) {
  auto [tx, rx] = make_channel<int>(8);
  Sender<int> second = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(second.send(2));
  ASSERT_TRUE(tx.send(3));
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  ASSERT_TRUE(second.send(4));
  second.reset();
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), 4);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, MovedFromSenderDoesNotKeepTheChannelOpen) {
  auto [tx, rx] = make_channel<int>(2);
  Sender<int> moved = std::move(tx);
  EXPECT_FALSE(tx.send(1));
  moved.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SendFailsAndKeepsTheMessageOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
  ASSERT_TRUE(tx.send(std::make_unique<int>(1)));
  { auto dropped = std::move(rx); }
  auto message = std::make_unique<int>(7);
  EXPECT_FALSE(tx.send(std::move(message)));
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message, 7);
  int parked_calls = 0;
  EXPECT_EQ(tx.try_send_or_park(std::move(message), [&] { return [&] { ++parked_calls; }; }),
            SendStatus::Disconnected);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(parked_calls, 0);
}

TEST(Channel, ReceiverDropDropsQueuedMessages) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(4);
  auto shared = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send(std::shared_ptr<int>(shared)));
  ASSERT_TRUE(tx.send(std::shared_ptr<int>(shared)));
  EXPECT_EQ(shared.use_count(), 3);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(shared.use_count(), 1);
}

TEST(Channel, ParkedWakerRunsOnlyOnceTheQueueHasDrainedToHalf) {
  auto [tx, rx] = make_channel<int>(4);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(tx.send(int{i}));
  int woken = 0;
  int message = 4;
  ASSERT_EQ(tx.try_send_or_park(std::move(message), [&] { return [&] { ++woken; }; }),
            SendStatus::Parked);
  EXPECT_EQ(message, 4);
  EXPECT_EQ(rx.recv(), 0);  // 3 left
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(rx.recv(), 1);  // 2 left: half the capacity
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(woken, 1);  // a waker runs once
  EXPECT_EQ(tx.try_send_or_park(std::move(message), [&] { return [&] { ++woken; }; }),
            SendStatus::Sent);
  EXPECT_EQ(rx.recv(), 3);
  EXPECT_EQ(rx.recv(), 4);
}

TEST(Channel, ReceiverDropRunsParkedWakers) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(0));
  int woken = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(tx.try_send_or_park(int{i}, [&] { return [&] { ++woken; }; }), SendStatus::Parked);
  }
  { auto dropped = std::move(rx); }
  EXPECT_EQ(woken, 3);
}

TEST(Channel, ParkedSenderKeepsTheStreamOpen) {
  // A parked job still owns its sending end; the receiver must not report the
  // end while the job's last messages wait.
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(1));
  std::optional<Sender<int>> job_tx = tx;
  tx.reset();
  Waker resume;
  ASSERT_EQ(job_tx->try_send_or_park(2, [&] { return [&] { resume = [] {}; }; }),
            SendStatus::Parked);
  EXPECT_EQ(rx.recv(), 1);
  ASSERT_TRUE(resume);
  EXPECT_EQ(job_tx->try_send_or_park(2, [] { return [] {}; }), SendStatus::Sent);
  job_tx.reset();
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelConcurrent, BlockedSendWakesAndFailsWhenTheReceiverGoes) {
  auto [tx, rx] = make_channel<int>(1);
  ASSERT_TRUE(tx.send(0));
  EXPECT_EQ(rx.blocked_sends(), 0u);
  std::atomic<int> result{-1};
  std::thread sender([&, tx = std::move(tx)]() mutable { result = tx.send(1) ? 1 : 0; });
  ASSERT_TRUE(eventually([&] { return rx.blocked_sends() == 1; }));
  EXPECT_EQ(result, -1);
  std::thread dropper([rx = std::move(rx)]() mutable { auto dropped = std::move(rx); });
  dropper.join();
  sender.join();
  EXPECT_EQ(result, 0);
}

TEST(ChannelConcurrent, BlockingAndParkingSendersDeliverEveryMessageInSenderOrder) {
  constexpr int kSenders = 6;
  constexpr int kPerSender = 3000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);

  std::vector<std::thread> threads;
  // Blocking senders.
  for (int s = 0; s < kSenders / 2; ++s) {
    threads.emplace_back([s, tx]() mutable {
      for (int i = 0; i < kPerSender; ++i)
        ASSERT_TRUE(tx.send({s, i}));
    });
  }
  // Parking senders: a parked "job" resumes on a thread of its own, as a pool
  // job would be re-enqueued.
  struct Job {
    Sender<std::pair<int, int>> tx;
    int id;
    int next = 0;
    std::vector<std::thread>* resumers;
    std::mutex* resumers_mutex;
  };
  std::mutex resumers_mutex;
  std::vector<std::thread> resumers;
  struct Runner {
    static void run(std::shared_ptr<Job> job) {
      while (job->next < kPerSender) {
        const SendStatus status = job->tx.try_send_or_park({job->id, job->next}, [&job] {
          return [job] {
            std::lock_guard lock(*job->resumers_mutex);
            job->resumers->emplace_back([job] { run(job); });
          };
        });
        if (status == SendStatus::Parked) return;
        ASSERT_EQ(status, SendStatus::Sent);
        ++job->next;
      }
    }
  };
  for (int s = kSenders / 2; s < kSenders; ++s) {
    auto job = std::make_shared<Job>(Job{tx, s, 0, &resumers, &resumers_mutex});
    threads.emplace_back([job] { Runner::run(job); });
  }
  tx.reset();

  std::vector<int> next(kSenders, 0);
  int received = 0;
  while (auto message = rx.recv()) {
    ASSERT_EQ(message->second, next[message->first]) << "sender " << message->first;
    ++next[message->first];
    ++received;
  }
  EXPECT_EQ(received, kSenders * kPerSender);
  for (auto& t : threads)
    t.join();
  std::lock_guard lock(resumers_mutex);
  for (auto& t : resumers)
    t.join();
}

TEST(ChannelConcurrent, ReceiverDroppedOnAnotherThreadReleasesEverySender) {
  auto [tx, rx] = make_channel<std::string>(4);
  std::atomic<int> finished{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, tx]() mutable {
      while (tx.send(std::string(100, 'x'))) {
      }
      ++finished;
    });
  }
  tx.reset();
  ASSERT_TRUE(rx.recv().has_value());
  std::thread([rx = std::move(rx)]() mutable { auto dropped = std::move(rx); }).join();
  EXPECT_TRUE(eventually([&] { return finished == 4; }));
  for (auto& t : senders)
    t.join();
}

}  // namespace
}  // namespace quorindale
