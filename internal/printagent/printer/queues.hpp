#pragma once

#include "base/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace printer {

/// One queue of jobs per printer: jobs for the same printer take turns, one at a time, in the
/// order they arrived; jobs for different printers never wait for each other. Shared by every
/// job on any thread: the queues are guarded by one mutex, held only to look at them, never
/// across a wait.
class PrinterQueues {
 public:
  class Turn;

  PrinterQueues() = default;
  PrinterQueues(const PrinterQueues&) = delete;
  PrinterQueues& operator=(const PrinterQueues&) = delete;

  /// Waits for the job's turn at the printer named by key, at most `limit`; `atOnce` jobs of
  /// the key have their turn at the same time (one for a printer). A job whose turn does not
  /// come in time leaves the queue for good and fails with Refusal::kBusy and "printer busy: N
  /// jobs ahead". The turn passes on when the Turn goes.
  boost::asio::awaitable<base::Result<Turn>> waitTurn(std::string key, std::chrono::steady_clock::duration limit,
                                                      std::size_t atOnce = 1);

  /// Jobs running or waiting for the printer named by key.
  [[nodiscard]] std::size_t jobs(const std::string& key);

  struct Waiter;

 private:
  struct Queue {
    std::size_t running = 0;
    std::deque<std::shared_ptr<Waiter>> waiting;
  };

  void pass(const std::string& key) noexcept;

  std::mutex mutex_;
  std::map<std::string, Queue> queues_;
};

/// A job's turn at its printer: while it lives, no other job reaches that printer.
class PrinterQueues::Turn {
 public:
  Turn(PrinterQueues* queues, std::string key) : queues_(queues), key_(std::move(key)) {}
  Turn(Turn&& other) noexcept : queues_(std::exchange(other.queues_, nullptr)), key_(std::move(other.key_)) {}
  Turn& operator=(Turn&& other) noexcept;
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  PrinterQueues* queues_;
  std::string key_;
};

}  // namespace printer
