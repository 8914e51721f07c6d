// Calls a test's function with each message that one log target writes, in the thread that
// writes it, while the watch lives: a test can hold that thread at the point the line marks
// (and let another thread act meanwhile) without anything added to the code under test.
#pragma once

#include <spdlog/details/null_mutex.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "log/log.h"

namespace velkor::testing {

class LogWatch {
 public:
  using OnMessage = std::function<void(std::string_view message)>;

  //! Attach before other threads log to `target`: the logger's sink list is not guarded.
  LogWatch(std::string_view target, OnMessage on_message)
      : logger_(log::get(target)), sink_(std::make_shared<Sink>(std::move(on_message))) {
    logger_->sinks().push_back(sink_);
  }
  ~LogWatch() { std::erase(logger_->sinks(), sink_); }
  LogWatch(const LogWatch&) = delete;
  LogWatch& operator=(const LogWatch&) = delete;

 private:
  // Without a lock of its own: the function runs in the writing thread, and may block it.
  class Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
   public:
    explicit Sink(OnMessage on_message) : on_message_(std::move(on_message)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      on_message_(std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

   private:
    OnMessage on_message_;
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velkor::testing
