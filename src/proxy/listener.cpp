/*
 * Runs a TCP listener whose accept thread waits on the listening socket and a wake signal, and
 * hands each connection either to a session thread that finished its last one or to a new thread
 * in a new slot. Session threads loop: run the body, then wait on handover_ for the next queued
 * connection. Slots, the pending queue, the idle count and the stopping flag are shared under
 * mutex_. Deactivate uses stopping_ and socket shutdowns to end every thread before joining.
 */
#include "proxy/listener.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace varpo {

struct SessionSlot {
  int client_fd = -1;        // the connection being served, -1 while waiting
  std::vector<int> tracked;  // other connections of the running session
  std::jthread thread;
};

SessionContext::Tracked::~Tracked() {
  std::lock_guard lock(context_->listener_.mutex_);
  auto& fds = context_->slot_.tracked;
  fds.erase(std::remove(fds.begin(), fds.end(), fd_), fds.end());
}

std::unique_ptr<SessionContext::Tracked> SessionContext::Track(int fd) {
  std::lock_guard lock(listener_.mutex_);
  // A connection opened after Deactivate has shut the others down is shut down here, and is still
  // recorded so the guard's destructor finds it.
  if (listener_.stopping_) ::shutdown(fd, SHUT_RDWR);
  slot_.tracked.push_back(fd);
  return std::make_unique<Tracked>(this, fd);
}

Listener::Listener(std::string name, uint16_t port, Body body, std::function<void()> on_new_thread,
                   std::string bind_address)
    : name_(std::move(name)),
      bind_address_(std::move(bind_address)),
      port_(port),
      body_(std::move(body)),
      on_new_thread_(std::move(on_new_thread)) {}

Listener::~Listener() { Deactivate(); }

uint16_t Listener::BoundPort() const { return Active() ? LocalPort(listen_socket_.fd()) : 0; }

std::optional<std::string> Listener::Activate() {
  if (Active()) return std::nullopt;
  std::string error;
  Socket s = ListenTcp(bind_address_, port_, &error);
  if (!s.valid()) return error;
  listen_socket_ = std::move(s);
  wake_ = std::make_unique<WakeSignal>();
  accept_thread_ = std::jthread([this](std::stop_token stop) { AcceptLoop(stop); });
  return std::nullopt;
}

void Listener::AcceptLoop(std::stop_token stop) {
  pollfd fds[2] = {{listen_socket_.fd(), POLLIN, 0}, {wake_->fd(), POLLIN, 0}};
  while (!stop.stop_requested()) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno != EINTR) return;
    // Deactivate raises the wake signal to end this loop.
    if (fds[1].revents != 0 || stop.stop_requested()) return;
    if (fds[0].revents == 0) continue;
    Socket connection(::accept4(listen_socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    if (connection.valid()) Dispatch(std::move(connection));
  }
}

void Listener::Dispatch(Socket connection) {
  std::unique_lock lock(mutex_);
  // Lowering idle_ promises a waiting thread this connection, so a second connection arriving
  // before that thread wakes does not count the same thread twice.
  if (idle_ > 0) {
    --idle_;
    pending_.push_back(std::move(connection));
    handover_.notify_one();
    return;
  }
  if (on_new_thread_) on_new_thread_();
  // slots_ is a list, so the slot reference captured by the thread stays valid as more slots are
  // added.
  SessionSlot& slot = slots_.emplace_back();
  slot.client_fd = connection.fd();
  slot.thread = std::jthread([this, &slot, c = std::move(connection)]() mutable {
    SessionLoop(slot, std::move(c));
  });
}

void Listener::SessionLoop(SessionSlot& slot, Socket connection) {
  for (;;) {
    SessionContext context(*this, slot, connection.fd());
    try {
      body_(context);
    } catch (...) {
      // Session bodies report their own failures; nothing may escape the thread.
    }
    std::unique_lock lock(mutex_);
    // Counted as waiting before the client sees its connection closed, so that a client that
    // connects again at once is served by this thread.
    if (!stopping_) ++idle_;
    slot.client_fd = -1;
    slot.tracked.clear();
    connection.Close();
    handover_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    connection = std::move(pending_.front());
    pending_.pop_front();
    slot.client_fd = connection.fd();
  }
}

void Listener::Deactivate() {
  if (!Active()) return;
  // The accept thread is stopped first, so no Dispatch adds a slot while the slots are shut down
  // and joined.
  accept_thread_.request_stop();
  wake_->Raise();
  accept_thread_.join();
  listen_socket_.Close();

  std::list<SessionSlot> finished;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (SessionSlot& slot : slots_) {
      // Shutting the sockets down makes blocked receives and polls in the bodies return, so each
      // body ends.
      if (slot.client_fd >= 0) ::shutdown(slot.client_fd, SHUT_RDWR);
      for (int fd : slot.tracked) ::shutdown(fd, SHUT_RDWR);
    }
    pending_.clear();
    handover_.notify_all();
  }
  // Joined outside the lock, since session threads need mutex_ to leave SessionLoop and to destroy
  // their Tracked guards.
  for (SessionSlot& slot : slots_) slot.thread.join();
  std::lock_guard lock(mutex_);
  slots_.clear();
  idle_ = 0;
  stopping_ = false;
}

}  // namespace varpo
