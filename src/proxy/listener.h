#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "platform/wake_signal.h"

namespace varpo {

class Listener;
struct SessionSlot;

// What a session body gets: the accepted client connection, and a way to register the other
// connections it opens so that switching the listener off can close them too. The client
// connection stays owned by the listener, which closes it after the body returns.
class SessionContext {
 public:
  SessionContext(Listener& listener, SessionSlot& slot, int client_fd)
      : listener_(listener), slot_(slot), client_fd_(client_fd) {}
  int ClientFd() const { return client_fd_; }

  // Keeps fd known to the listener while the returned guard lives; destroy the guard before
  // closing fd. When the listener is already switching off, fd is shut down at once.
  class Tracked {
   public:
    Tracked(SessionContext* context, int fd) : context_(context), fd_(fd) {}
    ~Tracked();
    Tracked(const Tracked&) = delete;
    Tracked& operator=(const Tracked&) = delete;

   private:
    SessionContext* context_;
    int fd_;
  };
  [[nodiscard]] std::unique_ptr<Tracked> Track(int fd);

 private:
  friend class Tracked;
  Listener& listener_;
  SessionSlot& slot_;
  int client_fd_;
};

// A TCP listener (on 127.0.0.1 unless told otherwise) with one accept thread and reusable session threads: a
// session thread whose body has returned waits for the listener's next connection; a new thread
// is created (and on_new_thread called, on the accept thread) only when none is waiting.
// Activate/Deactivate are called from one controlling thread; the rest is internal.
class Listener {
 public:
  using Body = std::function<void(SessionContext&)>;

  Listener(std::string name, uint16_t port, Body body, std::function<void()> on_new_thread = {},
           std::string bind_address = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const std::string& name() const { return name_; }
  uint16_t port() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  bool Active() const { return listen_socket_.valid(); }
  // The port actually bound while active (differs from port() when port() is 0).
  uint16_t BoundPort() const;

  // Starts listening; returns the reason when the port cannot be opened (nothing changes then).
  std::optional<std::string> Activate();
  // Stops accepting, closes the client connection (and tracked connections) of every running
  // session, wakes waiting threads and joins them all. Blocks until they have ended.
  void Deactivate();

 private:
  friend class SessionContext;
  void AcceptLoop(std::stop_token stop);
  void Dispatch(Socket connection);
  void SessionLoop(SessionSlot& slot, Socket connection);

  const std::string name_;
  const std::string bind_address_;
  uint16_t port_;
  Body body_;
  std::function<void()> on_new_thread_;

  Socket listen_socket_;
  std::unique_ptr<WakeSignal> wake_;
  std::jthread accept_thread_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable handover_;
  std::list<SessionSlot> slots_;
  std::deque<Socket> pending_;  // connections handed to waiting threads
  size_t idle_ = 0;             // waiting threads not yet promised a connection
  bool stopping_ = false;
};

}  // namespace varpo
