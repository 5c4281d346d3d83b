// The idle pool: connections kept for reuse, closed by a timer on the transport's io_context
// once they have been idle for the idle time-out. No thread of its own: the timer fires while
// the owner runs the io_context, during a request or while it sleeps (Transport::RunFor).

#include "platform/net/socket.h"

#include "platform/http/conn.h"

namespace platform::http::internal {

namespace {

// A peer that closed (or sent something unasked) while the connection sat idle: not reusable.
bool looksClosed(Connection& c) {
  pollfd p{c.tcp().socket().native_handle(), POLLIN, 0};
  auto ready = net::PollSockets(&p, 1, 0);
  return !ready.ok() || *ready != 0;
}

}  // namespace

Pool::~Pool() {
  std::lock_guard lock(mu_);
  idle_.clear();
}

std::unique_ptr<Connection> Pool::Take(const std::string& key, Duration idleTimeout) {
  std::list<std::unique_ptr<Connection>> closing;  // closed outside the lock
  std::lock_guard lock(mu_);
  prune(idleTimeout, closing);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if ((*it)->key != key) {
      ++it;
      continue;
    }
    std::unique_ptr<Connection> c = std::move(*it);
    it = idle_.erase(it);
    if (looksClosed(*c)) {
      closing.push_back(std::move(c));
      continue;
    }
    return c;
  }
  return nullptr;
}

void Pool::Put(std::unique_ptr<Connection> c, int maxIdle, Duration idleTimeout) {
  std::list<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(mu_);
    if (maxIdle <= 0) return;
    c->idleSince = SteadyClock::now();
    idle_.push_front(std::move(c));
    prune(idleTimeout, closing);
    while (static_cast<int>(idle_.size()) > maxIdle) {
      closing.push_back(std::move(idle_.back()));
      idle_.pop_back();
    }
  }
  armTimer(idleTimeout);
}

int Pool::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(idle_.size());
}

void Pool::prune(Duration idleTimeout, std::list<std::unique_ptr<Connection>>& closing) {
  if (idleTimeout <= Duration(0)) return;
  auto now = SteadyClock::now();
  while (!idle_.empty() && now - idle_.back()->idleSince >= idleTimeout.Std()) {
    closing.push_back(std::move(idle_.back()));
    idle_.pop_back();
  }
}

// Sets the timer for the oldest idle connection's time-out, unless it is already set for it.
void Pool::armTimer(Duration idleTimeout) {
  if (idleTimeout <= Duration(0)) return;
  std::optional<SteadyClock::time_point> due;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) due = idle_.back()->idleSince + idleTimeout.Std();
  }
  if (!due || (timerAt_ && *timerAt_ == *due)) return;
  timerAt_ = due;
  timer_.expires_at(*due);
  timer_.async_wait([this, idleTimeout](const beast::error_code& ec) {
    if (ec) return;  // re-armed or cancelled: the new wait handles it
    timerAt_.reset();
    std::list<std::unique_ptr<Connection>> closing;
    {
      std::lock_guard lock(mu_);
      prune(idleTimeout, closing);
    }
    closing.clear();
    armTimer(idleTimeout);
  });
}

}  // namespace platform::http::internal
