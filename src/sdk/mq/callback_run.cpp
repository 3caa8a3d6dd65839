/*
 * Turns a failed status or any exception from the call into one error log line.
 */
#include "sdk/mq/callback_run.h"

#include <exception>

#include "logger/logger.h"

namespace mq {

void RunCallback(const char* failure, const std::function<core::Status()>& call) noexcept {
  // As the function is noexcept, an exception escaping these handlers would terminate the process.
  try {
    if (const core::Status st = call(); !st.ok()) logger::Default().Errorf("{}{}", failure, st.message());
  } catch (const std::exception& e) {
    logger::Default().Errorf("{}{}", failure, e.what());
  } catch (...) {
    logger::Default().Errorf("{}未知异常", failure);
  }
}

}  // namespace mq
