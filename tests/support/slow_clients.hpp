#pragma once
// Local clients that hold a loopback server's connection slots the way a hostile program of
// any local account can: each connects, sends the start of a request and never its end,
// sends one byte more whenever the test says so (always inside any read limit), and connects
// again at once whenever the server cuts it. One thread of its own serves them all.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::testing {

class SlowClients {
 public:
  // `count` clients on 127.0.0.1:port, each opening with `opening` (a request without its end).
  SlowClients(std::uint16_t port, std::size_t count, std::string opening);
  ~SlowClients();  // closes them all
  SlowClients(const SlowClients&) = delete;
  SlowClients& operator=(const SlowClients&) = delete;

  // Every connected client sends one more byte (the thread does it; this only asks).
  void trickle();
  // Clients that have connected at least once, and how often the server has cut one.
  std::size_t ever_connected() const { return ever_connected_; }
  std::size_t cuts() const { return cuts_; }

 private:
  void run();
  bool connect_client(std::size_t i);

  std::uint16_t port_;
  std::string opening_;
  std::vector<int> fds_;
  std::vector<bool> seen_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> ever_connected_{0};
  std::atomic<std::size_t> cuts_{0};
  std::atomic<std::size_t> trickles_asked_{0};
  std::thread thread_;
};

}  // namespace quorvel::testing
