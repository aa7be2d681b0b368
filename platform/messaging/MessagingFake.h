#pragma once
// A Messaging backend for tests, scripted per exchange: whether a connection can be made, which
// events the handler receives before the reply, and the reply itself. It records every call on
// its connections in order ("create <name> <flags>", "handler", "resume", "send", "cancel",
// "release") and the messages sent. Like the real one, a cancelled connection delivers
// ConnectionInvalid to its handler once, on its queue, and then lets go of the handler. Put it
// in place with ScopedBackend<Messaging>.

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/Dispatch.h"
#include "platform/messaging/Messaging.h"

namespace qv::platform {

class FakeMessaging final : public Messaging {
 public:
  // Events still queued reach the fake before it goes.
  ~FakeMessaging() override { Drain(); }

  // --- The script (set before the exchange; not changed while it runs) ------------------------
  bool failCreate = false;
  // Delivered to the handler, each waited for, after the send and before the reply comes back.
  std::vector<Message> eventsBeforeReply;
  // What SendWithReplySync returns; nothing stands for "no reply object".
  Message reply;
  // Cancel delivers its ConnectionInvalid and waits until the handler has run, as a connection
  // whose queue is idle may before the cancelling thread goes on.
  bool cancelDeliversAtOnce = false;
  // Names that IsServiceRegistered answers true for, with their namespace.
  std::set<std::pair<std::string, ServiceNamespace>> registered;

  std::shared_ptr<MessageConnection> CreateConnection(std::string_view name,
                                                      std::shared_ptr<SerialQueue> queue,
                                                      std::uint64_t flags) override {
    Record("create " + std::string(name) + " " + std::to_string(flags));
    if (failCreate) return nullptr;
    {
      std::lock_guard lock(mutex_);
      queues_.push_back(queue);
    }
    return std::make_shared<Connection>(*this, std::move(queue));
  }

  bool IsServiceRegistered(std::string_view name, ServiceNamespace where) override {
    return registered.count({std::string(name), where}) != 0;
  }

  // --- What happened ----------------------------------------------------------------------------
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Message> Sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // How many handlers a connection still holds (0 once every cancelled one has let go).
  int HandlersHeld() const {
    std::lock_guard lock(mutex_);
    return handlersHeld_;
  }
  // Waits until every event queued so far, on every connection's queue, has been handled.
  void Drain() {
    std::vector<std::shared_ptr<SerialQueue>> queues;
    {
      std::lock_guard lock(mutex_);
      queues = queues_;
    }
    for (const auto& queue : queues) queue->Sync([] {});
  }

 private:
  class Connection final : public MessageConnection {
   public:
    Connection(FakeMessaging& owner, std::shared_ptr<SerialQueue> queue)
        : owner_(owner), queue_(std::move(queue)) {}
    ~Connection() override { owner_.Record("release"); }

    void SetEventHandler(MessageEventHandler handler) override {
      owner_.Record("handler");
      std::lock_guard lock(owner_.mutex_);
      if (!handler_) ++owner_.handlersHeld_;
      handler_ = std::make_shared<MessageEventHandler>(std::move(handler));
    }
    void Resume() override { owner_.Record("resume"); }

    Message SendWithReplySync(const Message& message) override {
      owner_.Record("send");
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.sent_.push_back(message);
      }
      for (const Message& event : owner_.eventsBeforeReply) {
        Post(event, false);
        queue_->Sync([] {});
      }
      return owner_.reply;
    }

    void Cancel() override {
      owner_.Record("cancel");
      if (cancelled_) return;
      cancelled_ = true;
      Post(Message::ConnectionInvalid(), true);
    }

   private:
    void Post(const Message& event, bool last) {
      std::shared_ptr<MessageEventHandler> handler;
      {
        std::lock_guard lock(owner_.mutex_);
        handler = last ? std::move(handler_) : handler_;
      }
      if (!handler) return;
      auto deliver = [handler = std::move(handler), event, last, &owner = owner_]() mutable {
        (*handler)(event);
        if (!last) return;
        handler.reset();
        std::lock_guard lock(owner.mutex_);
        --owner.handlersHeld_;
      };
      if (last && owner_.cancelDeliversAtOnce) {
        queue_->Sync(std::move(deliver));
      } else {
        queue_->Async(std::move(deliver));
      }
    }

    FakeMessaging& owner_;
    const std::shared_ptr<SerialQueue> queue_;
    std::shared_ptr<MessageEventHandler> handler_;  // under owner_.mutex_
    bool cancelled_ = false;
  };

  void Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Message> sent_;
  std::vector<std::shared_ptr<SerialQueue>> queues_;  // every connection's, kept for Drain
  int handlersHeld_ = 0;
};

}  // namespace qv::platform
