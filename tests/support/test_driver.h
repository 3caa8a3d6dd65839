// A driver double whose operations are set per test; an operation without a
// function answers success with a null result (Start/Stop: no error).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "sdk/driver/driver.h"

namespace testsupport {

// Each override tests its std::function at the moment of the call: a set one gets the arguments
// without the sdk::App, an empty one is passed over, since calling it would throw
// std::bad_function_call. The members are public and have no lock, so set them before another
// thread can call the driver.
class TestDriver : public sdk::Driver {
 public:
  using Ctx = const core::Context&;
  // The view does not own the config text: a function that keeps the text after returning must
  // copy it into a std::string.
  std::function<core::Status(Ctx, std::string_view)> start;
  std::function<core::Status(Ctx)> stop;
  std::function<core::Result<std::string>(Ctx)> schema;
  std::function<core::Result<sdk::ResultValue>(Ctx, const sdk::Command&)> run;
  // Separate from `run` although the signature is the same: a test that sets only `run` still gets
  // the default answer from WriteTag.
  std::function<core::Result<sdk::ResultValue>(Ctx, const sdk::Command&)> writeTag;
  std::function<core::Result<sdk::ResultValue>(Ctx, const sdk::BatchCommand&)> batchRun;
  std::function<core::Result<sdk::ResultValue>(Ctx, std::string_view)> debug;
  std::function<core::Result<sdk::ResultValue>(Ctx, const std::string&, const sdk::HttpHeaders&, std::string_view)>
      httpProxy;

  core::Status Start(Ctx ctx, sdk::App&, std::string_view config) override {
    return start ? start(ctx, config) : core::Status::Ok();
  }
  core::Status Stop(Ctx ctx, sdk::App&) override { return stop ? stop(ctx) : core::Status::Ok(); }
  // The two arms have different types; std::string converts to the Result, so an unset `schema`
  // answers OK with an empty text.
  core::Result<std::string> Schema(Ctx ctx, sdk::App&) override { return schema ? schema(ctx) : std::string(); }
  core::Result<sdk::ResultValue> Run(Ctx ctx, sdk::App&, const sdk::Command& c) override {
    return run ? run(ctx, c) : sdk::ResultValue();
  }
  core::Result<sdk::ResultValue> WriteTag(Ctx ctx, sdk::App&, const sdk::Command& c) override {
    return writeTag ? writeTag(ctx, c) : sdk::ResultValue();
  }
  core::Result<sdk::ResultValue> BatchRun(Ctx ctx, sdk::App&, const sdk::BatchCommand& c) override {
    return batchRun ? batchRun(ctx, c) : sdk::ResultValue();
  }
  core::Result<sdk::ResultValue> Debug(Ctx ctx, sdk::App&, std::string_view d) override {
    return debug ? debug(ctx, d) : sdk::ResultValue();
  }
  core::Result<sdk::ResultValue> HttpProxy(Ctx ctx, sdk::App&, const std::string& type, const sdk::HttpHeaders& h,
                                           std::string_view d) override {
    return httpProxy ? httpProxy(ctx, type, h, d) : sdk::ResultValue();
  }
};

}  // namespace testsupport
