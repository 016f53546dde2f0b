#include "streams/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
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

// The receiver takes half the capacity at a time; a parked sender is woken
// once the queue has drained to half, and a waker runs once.
TEST(Channel, ParkedWakerRunsOnlyOnceTheQueueHasDrainedToHalf) {
  auto [tx, rx] = make_channel<int>(8);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(tx.send(int{i}));
  int woken = 0;
  int message = 8;
  ASSERT_EQ(tx.try_send_or_park(std::move(message), [&] { return [&] { ++woken; }; }),
            SendStatus::Parked);
  EXPECT_EQ(message, 8);
  EXPECT_EQ(rx.recv(), 0);  // takes 0 to 3: 4 left, half the capacity
  EXPECT_EQ(woken, 1);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(rx.recv(), i);  // from the batch in hand
  EXPECT_EQ(woken, 1);
  EXPECT_EQ(tx.try_send_or_park(std::move(message), [&] { return [&] { ++woken; }; }),
            SendStatus::Sent);
  for (int i = 4; i < 9; ++i)
    EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(woken, 1);  // a waker runs once
}

// A parked sender is not woken while the queue is still over half full.
TEST(Channel, ParkedWakerWaitsWhileTheQueueIsOverHalfFull) {
  auto [tx, rx] = make_channel<int>(8);
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(tx.send(int{i}));
  ASSERT_EQ(rx.recv(), 0);  // 4 queued
  for (int i = 8; i < 12; ++i)
    ASSERT_TRUE(tx.send(int{i}));  // full again
  int woken = 0;
  ASSERT_EQ(tx.try_send_or_park(12, [&] { return [&] { ++woken; }; }), SendStatus::Parked);
  for (int i = 1; i < 4; ++i)
    EXPECT_EQ(rx.recv(), i);  // the batch in hand: the queue does not change
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(rx.recv(), 4);  // takes 4 to 7: 4 left
  EXPECT_EQ(woken, 1);
}

// A run of messages goes in as far as there is room; the rest stay with the
// parked sender, already cut down to what is unsent when its waker runs.
TEST(Channel, RunOfMessagesParksWithItsUnsentRest) {
  auto [tx, rx] = make_channel<int>(4);
  std::vector<int> run = {0, 1, 2, 3, 4, 5};
  std::vector<int> seen_by_waker;
  ASSERT_EQ(tx.try_send_all_or_park(run, [&] { return [&] { seen_by_waker = run; }; }),
            SendStatus::Parked);
  EXPECT_EQ(run, (std::vector<int>{4, 5}));
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(seen_by_waker, (std::vector<int>{4, 5}));
  ASSERT_EQ(tx.try_send_all_or_park(run, [] { return [] {}; }), SendStatus::Sent);
  EXPECT_TRUE(run.empty());
  ASSERT_TRUE(tx.send_all(run));
  tx.reset();
  for (int i = 3; i < 6; ++i)
    EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
}

// try_recv never waits; once nothing more can come, ended() says so.
TEST(Channel, TryRecvTellsEmptyFromEnded) {
  auto [tx, rx] = make_channel<int>(8);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.ended());
  ASSERT_TRUE(tx.send(1));
  rx.wait();
  EXPECT_EQ(rx.try_recv(), 1);
  tx.reset();
  rx.wait();
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.ended());
}

// wait_for gives up with nothing to report once its time is up, and
// reports a message or the end as wait does.
TEST(Channel, WaitForGivesUpAtItsTimeout) {
  auto [tx, rx] = make_channel<int>(8);
  EXPECT_FALSE(rx.wait_for(std::chrono::milliseconds(5)));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_FALSE(rx.ended());
  ASSERT_TRUE(tx.send(1));
  EXPECT_TRUE(rx.wait_for(std::chrono::milliseconds(5)));
  EXPECT_EQ(rx.try_recv(), 1);
  tx.reset();
  EXPECT_TRUE(rx.wait_for(std::chrono::milliseconds(5)));
  EXPECT_EQ(rx.try_recv(), std::nullopt);
  EXPECT_TRUE(rx.ended());
}

// A sender learns that the receiver has gone without sending, and so does
// whoever holds its flag, which keeps no channel open.
TEST(Channel, ReceiverGoneIsSeenWithoutSending) {
  auto [tx, rx] = make_channel<int>(2);
  const GoneFlag flag = tx.gone_flag();
  EXPECT_FALSE(tx.receiver_gone());
  EXPECT_FALSE(flag->load());
  {
    auto [other_tx, other_rx] = make_channel<int>(2);
    const GoneFlag kept = other_tx.gone_flag();
    other_tx.reset();
    EXPECT_EQ(other_rx.recv(), std::nullopt);
  }
  { auto dropped = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  tx.reset();
  EXPECT_TRUE(flag->load());
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_TRUE(tx.gone_flag()->load());
}

// The last message needs no room: it comes after everything queued, also
// from a full channel, and the end follows it.
TEST(Channel, LastMessageComesAfterTheQueueEvenWhenFull) {
  auto [tx, rx] = make_channel<std::string>(2);
  ASSERT_TRUE(tx.send("a"));
  ASSERT_TRUE(tx.send("b"));
  ASSERT_TRUE(tx.send_last("last"));
  EXPECT_EQ(rx.try_recv(), "a");
  tx.reset();
  EXPECT_EQ(rx.recv(), "b");
  EXPECT_FALSE(rx.ended());
  EXPECT_EQ(rx.recv(), "last");
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.ended());
}

TEST(Channel, LastMessageIsRefusedOnceTheReceiverIsGoneAndDroppedWithIt) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
  auto shared = std::make_shared<int>(1);
  ASSERT_TRUE(tx.send_last(std::shared_ptr<int>(shared)));
  EXPECT_EQ(shared.use_count(), 2);
  { auto dropped = std::move(rx); }
  EXPECT_EQ(shared.use_count(), 1);
  auto message = std::make_shared<int>(7);
  EXPECT_FALSE(tx.send_last(std::move(message)));
  ASSERT_NE(message, nullptr);
}

TEST(ChannelConcurrent, LastMessageWakesAWaitingReceiver) {
  auto [tx, rx] = make_channel<int>(8);
  // The sending end stays open: the message alone must end the wait.
  std::thread sender([&tx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(tx.send_last(9));
  });
  rx.wait();
  EXPECT_EQ(rx.try_recv(), 9);
  sender.join();
  EXPECT_FALSE(rx.ended());
  tx.reset();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(ChannelConcurrent, WaitForWakesForAMessageSentMeanwhile) {
  auto [tx, rx] = make_channel<int>(8);
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(tx.send(7));
  });
  while (!rx.wait_for(std::chrono::milliseconds(1))) {
  }
  EXPECT_EQ(rx.try_recv(), 7);
  sender.join();
  EXPECT_TRUE(rx.wait_for(std::chrono::seconds(60)));
  EXPECT_TRUE(rx.ended());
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

// A sender that has just woken the receiver defers the next wake-up; the
// receiver, waiting again, still gets the message, by looking again itself,
// while the sender sends nothing more and stays connected.
TEST(ChannelConcurrent, MessageSentRightAfterAWakeUpStillArrives) {
  auto [tx, rx] = make_channel<int>(64);
  std::atomic<int> received{0};
  std::thread receiver([&, rx = std::move(rx)]() mutable {
    while (std::optional<int> message = rx.recv()) {
      EXPECT_EQ(*message, received.load());
      ++received;
    }
  });
  for (int round = 0; round < 20; ++round) {
    // Let the receiver drain and wait, so that the first send wakes it.
    if (!eventually([&] { return received == 2 * round; })) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_TRUE(tx.send(2 * round));
    EXPECT_TRUE(tx.send(2 * round + 1));
  }
  EXPECT_TRUE(eventually([&] { return received == 40; }));
  tx.reset();
  receiver.join();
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

// Senders of single messages and of runs (of 1 to 7 messages), blocking and
// parking, against a receiver that takes batches.
TEST(ChannelConcurrent, BlockingAndParkingSendersDeliverEveryMessageInSenderOrder) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 3000;
  auto [tx, rx] = make_channel<std::pair<int, int>>(16);

  std::vector<std::thread> threads;
  // Blocking senders: one message at a time, then runs.
  threads.emplace_back([tx]() mutable {
    for (int i = 0; i < kPerSender; ++i)
      ASSERT_TRUE(tx.send({0, i}));
  });
  for (int s = 1; s < kSenders / 2; ++s) {
    threads.emplace_back([s, tx]() mutable {
      std::vector<std::pair<int, int>> run;
      for (int i = 0; i < kPerSender; ++i) {
        run.emplace_back(s, i);
        if (run.size() == static_cast<size_t>(i % 7 + 1) || i + 1 == kPerSender) {
          ASSERT_TRUE(tx.send_all(run));
          ASSERT_TRUE(run.empty());
        }
      }
    });
  }
  // Parking senders: a parked "job" is resumed by a resumer thread, as a pool
  // job would be re-enqueued. A job with runs keeps its unsent messages in
  // `pending`.
  struct Job;
  struct Resumer {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Job>> queue;  // guarded by mutex
    bool stop = false;                       // guarded by mutex
  };
  struct Job {
    Sender<std::pair<int, int>> tx;
    int id;
    bool runs;
    Resumer* resumer;
    int next = 0;
    std::vector<std::pair<int, int>> pending = {};
  };
  Resumer resumer;
  struct Runner {
    static void run(std::shared_ptr<Job> job) {
      const auto make_waker = [&job] {
        return [job] {
          std::lock_guard lock(job->resumer->mutex);
          job->resumer->queue.push_back(job);
          job->resumer->wake.notify_one();
        };
      };
      while (job->next < kPerSender || !job->pending.empty()) {
        SendStatus status;
        if (job->runs) {
          while (job->pending.size() < static_cast<size_t>(job->next % 5 + 1) &&
                 job->next < kPerSender)
            job->pending.emplace_back(job->id, job->next++);
          status = job->tx.try_send_all_or_park(job->pending, make_waker);
        } else {
          status = job->tx.try_send_or_park({job->id, job->next}, make_waker);
          if (status == SendStatus::Sent) ++job->next;
        }
        if (status == SendStatus::Parked) return;
        ASSERT_EQ(status, SendStatus::Sent);
      }
      job->tx.reset();
    }
  };
  std::thread resumer_thread([&resumer] {
    std::unique_lock lock(resumer.mutex);
    while (true) {
      resumer.wake.wait(lock, [&] { return resumer.stop || !resumer.queue.empty(); });
      if (resumer.queue.empty()) return;
      std::shared_ptr<Job> job = std::move(resumer.queue.front());
      resumer.queue.pop_front();
      lock.unlock();
      Runner::run(std::move(job));
      lock.lock();
    }
  });
  for (int s = kSenders / 2; s < kSenders; ++s) {
    auto job = std::make_shared<Job>(Job{tx, s, s % 2 == 1, &resumer});
    threads.emplace_back([job] { Runner::run(job); });
  }
  tx.reset();

  std::vector<int> next(kSenders, 0);
  int received = 0;
  while (true) {
    std::optional<std::pair<int, int>> message = rx.try_recv();
    if (!message) {
      if (rx.ended()) break;
      rx.wait();
      continue;
    }
    ASSERT_EQ(message->second, next[message->first]) << "sender " << message->first;
    ++next[message->first];
    ++received;
  }
  EXPECT_EQ(received, kSenders * kPerSender);
  for (auto& t : threads)
    t.join();
  {
    std::lock_guard lock(resumer.mutex);
    resumer.stop = true;
    resumer.wake.notify_one();
  }
  resumer_thread.join();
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
